#include "tests/fakeclient/fake_client.h"

#include <chrono>
#include <utility>

#include "common/protocol/client_protocol.h"
#include "platform/pipe/pipe_connection.h"

namespace testkit {
namespace {

constexpr DWORD kIoLimitMs = 5000;
constexpr wchar_t kShutdown[] = L"*SHUTDOWNNOW*";

}  // namespace

FakeClient::FakeClient(std::uint32_t uid) : FakeClient(PipeNameOf(uid)) {}

FakeClient::FakeClient(std::wstring pipeName) : pipeName_(std::move(pipeName)) {
  default_.behavior = Behavior::Empty;
}

FakeClient::~FakeClient() { Stop(); }

std::wstring FakeClient::SidOf(std::uint32_t uid) {
  return uid == 0 ? std::wstring(L"S-1-5-18") : L"S-1-22-1-" + std::to_wstring(uid);
}

std::wstring FakeClient::PipeNameOf(std::uint32_t uid) { return L"BKWCore_Listener-" + SidOf(uid); }

void FakeClient::Add(Rule rule) {
  std::lock_guard guard(lock_);
  rules_.push_back(std::move(rule));
}

void FakeClient::AnswerExact(std::wstring body, std::wstring reply, Behavior behavior, DWORD delayMs) {
  Rule rule;
  rule.match = Match::Exact;
  rule.pattern = std::move(body);
  rule.reply = std::move(reply);
  rule.behavior = behavior;
  rule.delayMs = delayMs;
  Add(std::move(rule));
}

void FakeClient::AnswerPrefix(std::wstring prefix, std::wstring reply, Behavior behavior, DWORD delayMs) {
  Rule rule;
  rule.match = Match::Prefix;
  rule.pattern = std::move(prefix);
  rule.reply = std::move(reply);
  rule.behavior = behavior;
  rule.delayMs = delayMs;
  Add(std::move(rule));
}

void FakeClient::AnswerRegex(const std::wstring& pattern, std::wstring reply, Behavior behavior, DWORD delayMs) {
  Rule rule;
  rule.match = Match::Regex;
  rule.pattern = pattern;
  rule.regex = std::wregex(pattern, std::regex::ECMAScript);
  rule.reply = std::move(reply);
  rule.behavior = behavior;
  rule.delayMs = delayMs;
  Add(std::move(rule));
}

void FakeClient::SetDefault(std::wstring reply, Behavior behavior, DWORD delayMs) {
  std::lock_guard guard(lock_);
  default_.reply = std::move(reply);
  default_.behavior = behavior;
  default_.delayMs = delayMs;
}

void FakeClient::ClearRules() {
  std::lock_guard guard(lock_);
  rules_.clear();
}

void FakeClient::SetQuestionSink(std::function<void(const Question&)> sink) {
  std::lock_guard guard(lock_);
  sink_ = std::move(sink);
}

platform::pipe::PipeResult FakeClient::Start() {
  if (thread_.joinable()) {
    if (IsServing()) return platform::pipe::PipeResult::Ok;
    thread_.join();
  }
  stop_.Reset();
  const platform::pipe::PipeResult result = listener_.Listen(pipeName_);
  if (result != platform::pipe::PipeResult::Ok) return result;
  {
    std::lock_guard guard(lock_);
    serving_ = true;
  }
  thread_ = std::thread(&FakeClient::Serve, this);
  return result;
}

void FakeClient::Stop() {
  stop_.Set();
  listener_.Stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool FakeClient::IsServing() const {
  std::lock_guard guard(lock_);
  return serving_;
}

std::vector<FakeClient::Question> FakeClient::Questions() const {
  std::lock_guard guard(lock_);
  return questions_;
}

std::size_t FakeClient::QuestionCount() const {
  std::lock_guard guard(lock_);
  return questions_.size();
}

bool FakeClient::WaitForQuestions(std::size_t count, DWORD ms) const {
  std::unique_lock guard(lock_);
  return questionCame_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return questions_.size() >= count; });
}

void FakeClient::ClearQuestions() {
  std::lock_guard guard(lock_);
  questions_.clear();
  handled_ = 0;
}

bool FakeClient::WaitForHandled(std::size_t count, DWORD ms) const {
  std::unique_lock guard(lock_);
  return questionCame_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return handled_ >= count; });
}

void FakeClient::Serve() {
  for (;;) {
    platform::pipe::PipeConnection connection;
    const platform::pipe::PipeResult accepted = listener_.Accept(connection, INFINITE, &stop_);
    if (stop_.IsSet() || accepted == platform::pipe::PipeResult::Cancelled ||
        accepted == platform::pipe::PipeResult::NotConnected) {
      break;
    }
    if (accepted != platform::pipe::PipeResult::Ok) continue;
    if (!HandleOne(connection)) break;
  }
  listener_.Stop();
  std::lock_guard guard(lock_);
  serving_ = false;
}

bool FakeClient::HandleOne(platform::pipe::PipeConnection& connection) {
  std::wstring message;
  if (connection.ReceiveText(message, kIoLimitMs, &stop_) != platform::pipe::PipeResult::Ok) return !stop_.IsSet();
  if (message.find(kShutdown) != std::wstring::npos) return false;

  Question question;
  question.message = message;
  question.askerUid = connection.Peer().valid ? connection.Peer().uid : 0xFFFFFFFFu;
  common::protocol::ClientRequest request;
  if (common::protocol::ParseClientRequest(message, request)) {
    question.wellFormed = true;
    question.id = std::move(request.id);
    question.body = std::move(request.body);
  }
  std::function<void(const Question&)> sink;
  {
    std::lock_guard guard(lock_);
    questions_.push_back(question);
    sink = sink_;
  }
  questionCame_.notify_all();
  if (sink) sink(question);

  const bool goOn = Respond(connection, question);
  if (goOn) {
    {
      std::lock_guard guard(lock_);
      ++handled_;
    }
    questionCame_.notify_all();
  }
  return goOn;
}

bool FakeClient::Respond(platform::pipe::PipeConnection& connection, const Question& question) {
  if (!question.wellFormed) {
    connection.SendText(L"", kIoLimitMs, &stop_);
    return true;
  }
  const Rule rule = Choose(question.body);
  if (rule.delayMs > 0 && stop_.Wait(rule.delayMs) == WAIT_OBJECT_0) return false;
  switch (rule.behavior) {
    case Behavior::Answer:
      connection.SendText(common::protocol::FormatReply(rule.reply, question.id), kIoLimitMs, &stop_);
      break;
    case Behavior::Raw:
      connection.SendText(rule.reply, kIoLimitMs, &stop_);
      break;
    case Behavior::Empty:
      connection.SendText(L"", kIoLimitMs, &stop_);
      break;
    case Behavior::Close:
      break;
    case Behavior::Hang:
      stop_.Wait(INFINITE);
      return false;
  }
  return true;
}

FakeClient::Rule FakeClient::Choose(const std::wstring& body) const {
  std::lock_guard guard(lock_);
  for (const Rule& rule : rules_) {
    switch (rule.match) {
      case Match::Exact:
        if (body == rule.pattern) return rule;
        break;
      case Match::Prefix:
        if (body.compare(0, rule.pattern.size(), rule.pattern) == 0) return rule;
        break;
      case Match::Regex:
        if (std::regex_match(body, rule.regex)) return rule;
        break;
    }
  }
  return default_;
}

}  // namespace testkit
