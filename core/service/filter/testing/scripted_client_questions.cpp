#include "core/service/filter/testing/scripted_client_questions.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <utility>

#include "common/protocol/client_protocol.h"
#include "core/service/client/client_transport.h"
#include "platform/text/codec.h"

namespace core::service {
namespace {

using testkit::AnswerKind;
using testkit::AnswerMatch;
using testkit::AnswerRule;
using testkit::AnswerTable;

}  // namespace

class CScriptedClientQuestions::Script final : public IClientTransport {
 public:
  using Hook = std::function<void(std::wstring_view)>;

  using Table = AnswerTable;

  // No rules, and a default as if no client ran.
  static std::shared_ptr<const Table> FirstTable() {
    Table table;
    table.fallback.kind = AnswerKind::NotReached;
    return std::make_shared<const Table>(std::move(table));
  }

  // A question nobody waits for is held while the test holds them.
  void Ask(ClientQuestions questions, AskedFrom from) override {
    for (ClientQuestion& question : questions.Each()) {
      const std::wstring request = question.text.Joined();
      std::shared_ptr<const Hook> hook;
      {
        std::lock_guard guard(m_lock);
        if (m_recording.load()) m_questions.emplace_back(request);
        hook = m_hook;
        if (!from.waits && m_holding && !m_stopped.load()) {
          m_held.push_back({request, std::move(question.done)});
          m_heldChanged.notify_all();
          continue;
        }
      }
      if (hook) (*hook)(request);
      Reply(request, question.done);
    }
  }

  void SetHolding(bool hold) {
    std::lock_guard guard(m_lock);
    m_holding = hold;
  }

  bool WaitForHeld(std::size_t count) {
    std::unique_lock guard(m_lock);
    return m_heldChanged.wait_for(guard, std::chrono::seconds(30), [&] { return m_held.size() >= count; });
  }

  std::size_t HeldCount() const {
    std::lock_guard guard(m_lock);
    return m_held.size();
  }

  // Answers the oldest held question from the table; false when none is
  // held.
  bool ReleaseOldest() {
    Held held;
    {
      std::lock_guard guard(m_lock);
      if (m_held.empty()) return false;
      held = std::move(m_held.front());
      m_held.pop_front();
    }
    Reply(held.request, held.done);
    return true;
  }

  // What a stopped client does with the questions it holds: no answer.
  void DropHeld() {
    std::deque<Held> dropped;
    {
      std::lock_guard guard(m_lock);
      dropped.swap(m_held);
    }
    for (Held& held : dropped) held.done(ClientAnswer_NoAnswer, {});
  }

  ClientAnswerResult Post(std::wstring_view request, std::wstring& answer) override {
    if (m_recording.load()) {
      std::lock_guard guard(m_lock);
      m_questions.emplace_back(request);
    }
    return Answer(request, answer);
  }

  std::shared_ptr<const Table> CurrentTable() const {
    std::lock_guard guard(m_lock);
    return m_table;
  }

  // Applies `change` to a copy of the table and puts the copy in its place.
  template <typename Change>
  void ChangeTable(Change change) {
    std::lock_guard guard(m_lock);
    auto table = std::make_shared<Table>(*m_table);
    change(*table);
    m_table = std::move(table);
  }

  std::vector<std::wstring> Questions() const {
    std::lock_guard guard(m_lock);
    return m_questions;
  }

  std::size_t CountAsked(std::wstring_view prefix) const {
    std::lock_guard guard(m_lock);
    std::size_t count = 0;
    for (const std::wstring& question : m_questions) {
      if (std::wstring_view(question).starts_with(prefix)) ++count;
    }
    return count;
  }

  void ClearQuestions() {
    std::lock_guard guard(m_lock);
    m_questions.clear();
  }

  void SetHook(Hook hook) {
    std::lock_guard guard(m_lock);
    m_hook = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
  }

  std::atomic<bool> m_recording{true};
  std::atomic<bool> m_stopped{false};

 private:
  ClientAnswerResult Answer(std::wstring_view request, std::wstring& answer) {
    // A stopped pipe client serves nobody.
    if (m_stopped.load()) return ClientAnswer_NoAnswer;
    const std::shared_ptr<const Table> table = CurrentTable();
    const AnswerRule& chosen = table->Choose(request);
    switch (chosen.kind) {
      case AnswerKind::Empty:
      case AnswerKind::NoAnswer:
      case AnswerKind::Hang:
        return ClientAnswer_NoAnswer;
      case AnswerKind::NotReached:
        return ClientAnswer_NotReached;
      case AnswerKind::Raw:
        answer = chosen.reply;
        return ClientAnswer_Answered;
      case AnswerKind::Answer:
        break;
    }
    answer = common::protocol::FormatReply(chosen.reply, std::to_wstring(m_nextId.fetch_add(1)));
    return ClientAnswer_Answered;
  }

  struct Held {
    std::wstring request;
    ClientAnswerBytesCallback done;
  };

  void Reply(std::wstring_view request, const ClientAnswerBytesCallback& done) {
    std::wstring answer;
    const ClientAnswerResult result = Answer(request, answer);
    done(result, result == ClientAnswer_Answered ? platform::text::WideToUtf16Le(answer) : std::string());
  }

  mutable std::mutex m_lock;  // m_table, m_hook, m_questions, m_holding, m_held
  std::condition_variable m_heldChanged;
  bool m_holding = false;
  std::deque<Held> m_held;
  std::shared_ptr<const Table> m_table = FirstTable();
  std::shared_ptr<const Hook> m_hook;
  std::vector<std::wstring> m_questions;
  std::atomic<std::uint32_t> m_nextId{100};
};

CScriptedClientQuestions::CScriptedClientQuestions() : CScriptedClientQuestions(std::make_shared<Script>()) {}

// The client interface's user and pipe are never used: the script carries
// every question.
CScriptedClientQuestions::CScriptedClientQuestions(std::shared_ptr<Script> script)
    : CMyClientInterface(L"", script),
      m_script(std::move(script)),
      m_clientKind(ClientKind_None) {}

CScriptedClientQuestions::~CScriptedClientQuestions() = default;

void CScriptedClientQuestions::AnswerExact(std::wstring body, std::wstring reply, AnswerKind kind) {
  m_script->ChangeTable([&](Script::Table& table) {
    table.rules.push_back(AnswerRule{AnswerMatch::Exact, std::move(body), std::move(reply), kind});
  });
}

void CScriptedClientQuestions::AnswerPrefix(std::wstring prefix, std::wstring reply, AnswerKind kind) {
  m_script->ChangeTable([&](Script::Table& table) {
    table.rules.push_back(AnswerRule{AnswerMatch::Prefix, std::move(prefix), std::move(reply), kind});
  });
}

void CScriptedClientQuestions::AnswerContaining(std::wstring part, std::wstring reply, AnswerKind kind) {
  m_script->ChangeTable([&](Script::Table& table) {
    table.rules.push_back(AnswerRule{AnswerMatch::Contains, std::move(part), std::move(reply), kind});
  });
}

void CScriptedClientQuestions::SetDefault(std::wstring reply, AnswerKind kind) {
  m_script->ChangeTable(
      [&](Script::Table& table) { table.fallback = AnswerRule{AnswerMatch::Exact, L"", std::move(reply), kind}; });
}

void CScriptedClientQuestions::SetRules(std::vector<AnswerRule> rules) {
  m_script->ChangeTable([&](Script::Table& table) { table.rules = std::move(rules); });
}

void CScriptedClientQuestions::SetTable(AnswerTable table) {
  m_script->ChangeTable([&](Script::Table& current) { current = std::move(table); });
}

void CScriptedClientQuestions::ClearRules() { SetRules({}); }

std::vector<std::wstring> CScriptedClientQuestions::Questions() const { return m_script->Questions(); }

std::size_t CScriptedClientQuestions::CountAsked(std::wstring_view prefix) const {
  return m_script->CountAsked(prefix);
}

void CScriptedClientQuestions::ClearQuestions() { m_script->ClearQuestions(); }

void CScriptedClientQuestions::SetRecording(bool on) { m_script->m_recording.store(on); }

void CScriptedClientQuestions::SetQuestionHook(std::function<void(std::wstring_view)> hook) {
  m_script->SetHook(std::move(hook));
}

std::wstring CScriptedClientQuestions::ClientPath() const {
  std::lock_guard guard(m_pathLock);
  return m_clientPath;
}

void CScriptedClientQuestions::SetClientPath(std::wstring_view fullPath) {
  {
    std::lock_guard guard(m_pathLock);
    m_clientPath.assign(fullPath);
  }
  CMyClientInterface::SetClientPath(fullPath);
}

bool CScriptedClientQuestions::Start() {
  m_script->m_stopped.store(false);
  return true;
}

void CScriptedClientQuestions::Stop() {
  m_script->m_stopped.store(true);
  m_script->DropHeld();
}

void CScriptedClientQuestions::HoldAnswersWithoutWait(bool hold) { m_script->SetHolding(hold); }

bool CScriptedClientQuestions::WaitForHeld(std::size_t count) { return m_script->WaitForHeld(count); }

std::size_t CScriptedClientQuestions::HeldCount() const { return m_script->HeldCount(); }

bool CScriptedClientQuestions::AnswerOldestHeld() { return m_script->ReleaseOldest(); }

}  // namespace core::service
