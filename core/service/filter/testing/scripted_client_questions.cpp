#include "core/service/filter/testing/scripted_client_questions.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <utility>

#include "common/protocol/client_protocol.h"
#include "core/service/client/client_transport.h"

namespace core::service {
namespace {

bool Matches(const CScriptedClientQuestions::Rule& rule, std::wstring_view question) {
  switch (rule.match) {
    case CScriptedClientQuestions::Match::Prefix:
      return question.starts_with(rule.pattern);
    case CScriptedClientQuestions::Match::Contains:
      return question.find(rule.pattern) != std::wstring_view::npos;
    case CScriptedClientQuestions::Match::Exact:
      break;
  }
  return question == rule.pattern;
}

}  // namespace

class CScriptedClientQuestions::Script final : public IClientTransport {
 public:
  using Hook = std::function<void(std::wstring_view)>;

  struct Table {
    std::vector<Rule> rules;
    Rule fallback{Match::Exact, L"", L"", Outcome::NotReached};
  };

  ClientAnswerResult Ask(std::wstring_view request, std::wstring& answer) override {
    std::shared_ptr<const Hook> hook;
    {
      std::lock_guard guard(lock_);
      if (recording_.load()) questions_.emplace_back(request);
      hook = hook_;
    }
    if (hook) (*hook)(request);
    return Answer(request, answer);
  }

  void AskAsync(std::wstring_view request, ClientAnswerCallback done) override {
    std::shared_ptr<const Hook> hook;
    {
      std::lock_guard guard(lock_);
      if (recording_.load()) questions_.emplace_back(request);
      hook = hook_;
      if (holding_ && !stopped_.load()) {
        held_.push_back({std::wstring(request), std::move(done)});
        heldChanged_.notify_all();
        return;
      }
    }
    if (hook) (*hook)(request);
    Reply(request, done);
  }

  void SetHolding(bool hold) {
    std::lock_guard guard(lock_);
    holding_ = hold;
  }

  bool WaitForHeld(std::size_t count) {
    std::unique_lock guard(lock_);
    return heldChanged_.wait_for(guard, std::chrono::seconds(30), [&] { return held_.size() >= count; });
  }

  std::size_t HeldCount() const {
    std::lock_guard guard(lock_);
    return held_.size();
  }

  // Answers the oldest held question from the table; false when none is
  // held.
  bool ReleaseOldest() {
    Held held;
    {
      std::lock_guard guard(lock_);
      if (held_.empty()) return false;
      held = std::move(held_.front());
      held_.pop_front();
    }
    Reply(held.request, held.done);
    return true;
  }

  // What a stopped client does with the questions it holds: no answer.
  void DropHeld() {
    std::deque<Held> dropped;
    {
      std::lock_guard guard(lock_);
      dropped.swap(held_);
    }
    for (Held& held : dropped) held.done(ClientAnswer_NoAnswer, {});
  }

  ClientAnswerResult Post(std::wstring_view request, std::wstring& answer) override {
    if (recording_.load()) {
      std::lock_guard guard(lock_);
      questions_.emplace_back(request);
    }
    return Answer(request, answer);
  }

  std::shared_ptr<const Table> CurrentTable() const {
    std::lock_guard guard(lock_);
    return table_;
  }

  // Applies `change` to a copy of the table and puts the copy in its place.
  template <typename Change>
  void ChangeTable(Change change) {
    std::lock_guard guard(lock_);
    auto table = std::make_shared<Table>(*table_);
    change(*table);
    table_ = std::move(table);
  }

  std::vector<std::wstring> Questions() const {
    std::lock_guard guard(lock_);
    return questions_;
  }

  std::size_t CountAsked(std::wstring_view prefix) const {
    std::lock_guard guard(lock_);
    std::size_t count = 0;
    for (const std::wstring& question : questions_) {
      if (std::wstring_view(question).starts_with(prefix)) ++count;
    }
    return count;
  }

  void ClearQuestions() {
    std::lock_guard guard(lock_);
    questions_.clear();
  }

  void SetHook(Hook hook) {
    std::lock_guard guard(lock_);
    hook_ = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
  }

  std::atomic<bool> recording_{true};
  std::atomic<bool> stopped_{false};

 private:
  ClientAnswerResult Answer(std::wstring_view request, std::wstring& answer) {
    // A stopped pipe client serves nobody.
    if (stopped_.load()) return ClientAnswer_NoAnswer;
    const std::shared_ptr<const Table> table = CurrentTable();
    const Rule* chosen = &table->fallback;
    for (const Rule& rule : table->rules) {
      if (Matches(rule, request)) {
        chosen = &rule;
        break;
      }
    }
    switch (chosen->outcome) {
      case Outcome::NoAnswer:
        return ClientAnswer_NoAnswer;
      case Outcome::NotReached:
        return ClientAnswer_NotReached;
      case Outcome::Answer:
        break;
    }
    answer = common::protocol::FormatReply(chosen->reply, std::to_wstring(nextId_.fetch_add(1)));
    return ClientAnswer_Answered;
  }

  struct Held {
    std::wstring request;
    ClientAnswerCallback done;
  };

  void Reply(std::wstring_view request, const ClientAnswerCallback& done) {
    std::wstring answer;
    const ClientAnswerResult result = Answer(request, answer);
    done(result, result == ClientAnswer_Answered ? std::move(answer) : std::wstring());
  }

  mutable std::mutex lock_;  // table_, hook_, questions_, holding_, held_
  std::condition_variable heldChanged_;
  bool holding_ = false;
  std::deque<Held> held_;
  std::shared_ptr<const Table> table_ = std::make_shared<const Table>();
  std::shared_ptr<const Hook> hook_;
  std::vector<std::wstring> questions_;
  std::atomic<std::uint32_t> nextId_{100};
};

CScriptedClientQuestions::CScriptedClientQuestions() : CScriptedClientQuestions(std::make_shared<Script>()) {}

// The client interface's user and pipe are never used: the script carries
// every question.
CScriptedClientQuestions::CScriptedClientQuestions(std::shared_ptr<Script> script)
    : CMyClientInterface(L"", script),
      script_(std::move(script)),
      clientKind_(ClientKind_None) {}

CScriptedClientQuestions::~CScriptedClientQuestions() = default;

void CScriptedClientQuestions::AnswerExact(std::wstring body, std::wstring reply, Outcome outcome) {
  script_->ChangeTable([&](Script::Table& table) {
    table.rules.push_back(Rule{Match::Exact, std::move(body), std::move(reply), outcome});
  });
}

void CScriptedClientQuestions::AnswerPrefix(std::wstring prefix, std::wstring reply, Outcome outcome) {
  script_->ChangeTable([&](Script::Table& table) {
    table.rules.push_back(Rule{Match::Prefix, std::move(prefix), std::move(reply), outcome});
  });
}

void CScriptedClientQuestions::AnswerContaining(std::wstring part, std::wstring reply, Outcome outcome) {
  script_->ChangeTable([&](Script::Table& table) {
    table.rules.push_back(Rule{Match::Contains, std::move(part), std::move(reply), outcome});
  });
}

void CScriptedClientQuestions::SetDefault(std::wstring reply, Outcome outcome) {
  script_->ChangeTable(
      [&](Script::Table& table) { table.fallback = Rule{Match::Exact, L"", std::move(reply), outcome}; });
}

void CScriptedClientQuestions::SetRules(std::vector<Rule> rules) {
  script_->ChangeTable([&](Script::Table& table) { table.rules = std::move(rules); });
}

void CScriptedClientQuestions::ClearRules() { SetRules({}); }

std::vector<std::wstring> CScriptedClientQuestions::Questions() const { return script_->Questions(); }

std::size_t CScriptedClientQuestions::CountAsked(std::wstring_view prefix) const {
  return script_->CountAsked(prefix);
}

void CScriptedClientQuestions::ClearQuestions() { script_->ClearQuestions(); }

void CScriptedClientQuestions::SetRecording(bool on) { script_->recording_.store(on); }

void CScriptedClientQuestions::SetQuestionHook(std::function<void(std::wstring_view)> hook) {
  script_->SetHook(std::move(hook));
}

std::wstring CScriptedClientQuestions::ClientPath() const {
  std::lock_guard guard(pathLock_);
  return clientPath_;
}

void CScriptedClientQuestions::SetClientPath(std::wstring_view fullPath) {
  {
    std::lock_guard guard(pathLock_);
    clientPath_.assign(fullPath);
  }
  CMyClientInterface::SetClientPath(fullPath);
}

bool CScriptedClientQuestions::Start() {
  script_->stopped_.store(false);
  return true;
}

void CScriptedClientQuestions::Stop() {
  script_->stopped_.store(true);
  script_->DropHeld();
}

void CScriptedClientQuestions::HoldAnswersWithoutWait(bool hold) { script_->SetHolding(hold); }

bool CScriptedClientQuestions::WaitForHeld(std::size_t count) { return script_->WaitForHeld(count); }

std::size_t CScriptedClientQuestions::HeldCount() const { return script_->HeldCount(); }

bool CScriptedClientQuestions::AnswerOldestHeld() { return script_->ReleaseOldest(); }

}  // namespace core::service
