#include "tests/fakeclient/fake_client.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "common/protocol/client_protocol.h"
#include "platform/text/codec.h"

namespace testkit {
namespace {

constexpr wchar_t kShutdown[] = L"*SHUTDOWNNOW*";

}  // namespace

FakeClient::FakeClient(std::uint32_t uid) : FakeClient(PipeNameOf(uid)) {}

FakeClient::FakeClient(std::wstring pipeName) : m_pipeName(std::move(pipeName)) {
  AnswerTable table;
  table.fallback.kind = AnswerKind::Empty;
  m_table = std::make_shared<const AnswerTable>(std::move(table));
  m_loop.SetBatchEnd([this] {
    std::function<void()> sink;
    {
      std::lock_guard guard(m_lock);
      sink = m_batchSink;
    }
    if (sink) sink();
  });
}

FakeClient::~FakeClient() { Stop(); }

std::wstring FakeClient::SidOf(std::uint32_t uid) {
  return uid == 0 ? std::wstring(L"S-1-5-18") : L"S-1-22-1-" + std::to_wstring(uid);
}

std::wstring FakeClient::PipeNameOf(std::uint32_t uid) { return L"BKWCore_Listener-" + SidOf(uid); }

void FakeClient::ChangeTable(const std::function<void(AnswerTable&)>& change) {
  std::lock_guard guard(m_lock);
  auto next = std::make_shared<AnswerTable>(*m_table);
  change(*next);
  m_table = std::move(next);
}

void FakeClient::Add(AnswerRule rule) {
  ChangeTable([&](AnswerTable& table) { table.rules.push_back(std::move(rule)); });
}

void FakeClient::AnswerExact(std::wstring body, std::wstring reply, AnswerKind kind, DWORD delayMs) {
  Add(AnswerRule{AnswerMatch::Exact, std::move(body), std::move(reply), kind, delayMs});
}

void FakeClient::AnswerPrefix(std::wstring prefix, std::wstring reply, AnswerKind kind, DWORD delayMs) {
  Add(AnswerRule{AnswerMatch::Prefix, std::move(prefix), std::move(reply), kind, delayMs});
}

void FakeClient::AnswerContaining(std::wstring part, std::wstring reply, AnswerKind kind, DWORD delayMs) {
  Add(AnswerRule{AnswerMatch::Contains, std::move(part), std::move(reply), kind, delayMs});
}

void FakeClient::AnswerRegex(std::wstring pattern, std::wstring reply, AnswerKind kind, DWORD delayMs) {
  Add(RegexRule(std::move(pattern), std::move(reply), kind, delayMs));
}

void FakeClient::SetDefault(std::wstring reply, AnswerKind kind, DWORD delayMs) {
  ChangeTable([&](AnswerTable& table) {
    table.fallback = AnswerRule{AnswerMatch::Exact, L"", std::move(reply), kind, delayMs};
  });
}

void FakeClient::SetTable(AnswerTable table) {
  std::lock_guard guard(m_lock);
  m_table = std::make_shared<const AnswerTable>(std::move(table));
}

void FakeClient::ClearRules() {
  ChangeTable([](AnswerTable& table) { table.rules.clear(); });
}

void FakeClient::SetQuestionSink(std::function<void(const Question&)> sink) {
  std::lock_guard guard(m_lock);
  m_sink = std::move(sink);
}

void FakeClient::SetBatchSink(std::function<void()> sink) {
  std::lock_guard guard(m_lock);
  m_batchSink = std::move(sink);
}

platform::pipe::PipeResult FakeClient::Start() {
  if (IsServing()) return platform::pipe::PipeResult::Ok;
  // The same backlog as the client's own server: a burst of new connections
  // asks three questions each, and a connect that finds the queue full naps
  // before it tries again.
  platform::pipe::ListenOptions listen;
  listen.backlog = 512;
  // As the client's listener: the core's questions come one after another
  // on kept connections.
  m_loop.SetKeepConnections(true);
  return m_loop.Start(
      m_pipeName, [this](platform::pipe::PipeServeLoop::Request request) { return Handle(std::move(request)); },
      listen);
}

void FakeClient::Stop() {
  m_loop.Stop();
  m_questionCame.notify_all();
}

bool FakeClient::IsServing() const { return m_loop.IsServing(); }

std::vector<FakeClient::Question> FakeClient::Questions() const {
  std::lock_guard guard(m_lock);
  return std::vector<Question>(m_questions.begin(), m_questions.end());
}

std::size_t FakeClient::QuestionCount() const {
  std::lock_guard guard(m_lock);
  return m_questionCount;
}

bool FakeClient::WaitForQuestions(std::size_t count, DWORD ms) const {
  std::unique_lock guard(m_lock);
  return m_questionCame.wait_for(guard, std::chrono::milliseconds(ms), [&] { return m_questionCount >= count; });
}

void FakeClient::ClearQuestions() {
  std::lock_guard guard(m_lock);
  m_questions.clear();
  m_questionCount = 0;
  m_handled = 0;
}

void FakeClient::SetRecordLimit(std::size_t limit) {
  std::lock_guard guard(m_lock);
  m_recordLimit = std::max<std::size_t>(limit, 1);
  while (m_questions.size() > m_recordLimit) m_questions.pop_front();
}

std::size_t FakeClient::RecordLimit() const {
  std::lock_guard guard(m_lock);
  return m_recordLimit;
}

bool FakeClient::WaitForHandled(std::size_t count, DWORD ms) const {
  std::unique_lock guard(m_lock);
  return m_questionCame.wait_for(guard, std::chrono::milliseconds(ms), [&] { return m_handled >= count; });
}

bool FakeClient::Handle(platform::pipe::PipeServeLoop::Request request) {
  const std::wstring message = platform::text::Utf16LeToWide(request.message);
  if (message.find(kShutdown) != std::wstring::npos) {
    m_questionCame.notify_all();
    return false;
  }

  Question question;
  question.askerUid = request.peer.valid ? request.peer.uid : 0xFFFFFFFFu;
  common::protocol::ClientRequest parsed;
  if (common::protocol::ParseClientRequest(message, parsed)) {
    question.wellFormed = true;
    question.id = std::move(parsed.id);
    question.body = std::move(parsed.body);
  }
  question.message = message;
  question.order = request.connection;
  question.firstOnConnection = request.firstOnConnection;
  std::function<void(const Question&)> sink;
  {
    std::lock_guard guard(m_lock);
    // A new connection's question goes in the order the connections came,
    // which is the order the asker sent them in, whatever order their
    // questions became whole in; a later question on a kept connection was
    // sent after the ones before it and goes last (no search back through
    // the record).
    auto at = m_questions.end();
    if (question.firstOnConnection) {
      while (at != m_questions.begin() && std::prev(at)->firstOnConnection && std::prev(at)->order > question.order) {
        --at;
      }
    }
    m_questions.insert(at, question);
    if (m_questions.size() > m_recordLimit) m_questions.pop_front();
    ++m_questionCount;
    sink = m_sink;
  }
  m_questionCame.notify_all();
  if (sink) sink(question);
  if (!m_loop.IsServing()) return false;
  Respond(request.id, question);
  return true;
}

void FakeClient::Answered() {
  {
    std::lock_guard guard(m_lock);
    ++m_handled;
  }
  m_questionCame.notify_all();
}

void FakeClient::Respond(platform::pipe::PipeServeLoop::RequestId request, const Question& question) {
  if (!question.wellFormed) {
    m_loop.Answer(request, {});
    Answered();
    return;
  }
  const AnswerRule rule = Choose(question.body);
  auto act = [this, request, kind = rule.kind, reply = rule.reply, id = question.id] {
    switch (kind) {
      case AnswerKind::Answer:
        m_loop.Answer(request, platform::text::WideToUtf16Le(common::protocol::FormatReply(reply, id)));
        break;
      case AnswerKind::Raw:
        m_loop.Answer(request, platform::text::WideToUtf16Le(reply));
        break;
      case AnswerKind::Empty:
        m_loop.Answer(request, {});
        break;
      case AnswerKind::NoAnswer:
      case AnswerKind::NotReached:
        m_loop.Close(request);
        break;
      case AnswerKind::Hang:
        // Held open and never answered, until the fake stops.
        return;
    }
    Answered();
  };
  if (rule.delayMs > 0 && rule.kind != AnswerKind::Hang) {
    // A stop before it is due drops it with the connection.
    m_loop.RunAt(std::chrono::steady_clock::now() + std::chrono::milliseconds(rule.delayMs), act);
  } else {
    act();
  }
}

AnswerRule FakeClient::Choose(const std::wstring& body) const {
  // Matched outside the lock: the serving threads look up their answers
  // side by side.
  std::shared_ptr<const AnswerTable> table;
  {
    std::lock_guard guard(m_lock);
    table = m_table;
  }
  return table->Choose(body);
}

}  // namespace testkit
