#include "tests/fakeclient/fake_client.h"

#include <algorithm>
#include <chrono>
#include <iterator>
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
  auto empty = std::make_shared<Rule>();
  empty->behavior = Behavior::Empty;
  default_ = std::move(empty);
}

FakeClient::~FakeClient() { Stop(); }

std::wstring FakeClient::SidOf(std::uint32_t uid) {
  return uid == 0 ? std::wstring(L"S-1-5-18") : L"S-1-22-1-" + std::to_wstring(uid);
}

std::wstring FakeClient::PipeNameOf(std::uint32_t uid) { return L"BKWCore_Listener-" + SidOf(uid); }

void FakeClient::Add(Rule rule) {
  auto added = std::make_shared<const Rule>(std::move(rule));
  std::lock_guard guard(lock_);
  // A new table, so that a question being matched keeps the one it took.
  auto rules = std::make_shared<std::vector<RulePtr>>(*rules_);
  rules->push_back(std::move(added));
  rules_ = std::move(rules);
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
  auto rule = std::make_shared<Rule>();
  rule->reply = std::move(reply);
  rule->behavior = behavior;
  rule->delayMs = delayMs;
  std::lock_guard guard(lock_);
  default_ = std::move(rule);
}

void FakeClient::ClearRules() {
  std::lock_guard guard(lock_);
  rules_ = std::make_shared<const std::vector<RulePtr>>();
}

void FakeClient::SetQuestionSink(std::function<void(const Question&)> sink) {
  std::lock_guard guard(lock_);
  sink_ = std::move(sink);
}

platform::pipe::PipeResult FakeClient::Start() {
  if (IsServing()) return platform::pipe::PipeResult::Ok;
  JoinThreads();
  stop_.Reset();
  const platform::pipe::PipeResult result = listener_.Listen(pipeName_);
  if (result != platform::pipe::PipeResult::Ok) return result;
  {
    std::lock_guard guard(lock_);
    servingThreads_ = kServingThreads;
  }
  for (int i = 0; i < kServingThreads; ++i) threads_.emplace_back(&FakeClient::Serve, this);
  return result;
}

void FakeClient::Stop() {
  stop_.Set();
  listener_.Stop();
  JoinThreads();
  std::lock_guard guard(lock_);
  held_.clear();
}

void FakeClient::JoinThreads() {
  for (std::thread& thread : threads_) {
    // A sink that stops the fake runs on a serving thread, which cannot
    // join itself; the next Start or the destructor does.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  std::erase_if(threads_, [](const std::thread& thread) { return !thread.joinable(); });
}

bool FakeClient::IsServing() const {
  std::lock_guard guard(lock_);
  return servingThreads_ > 0;
}

std::vector<FakeClient::Question> FakeClient::Questions() const {
  std::lock_guard guard(lock_);
  return std::vector<Question>(questions_.begin(), questions_.end());
}

std::size_t FakeClient::QuestionCount() const {
  std::lock_guard guard(lock_);
  return questionCount_;
}

bool FakeClient::WaitForQuestions(std::size_t count, DWORD ms) const {
  std::unique_lock guard(lock_);
  return questionCame_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return questionCount_ >= count; });
}

void FakeClient::ClearQuestions() {
  std::lock_guard guard(lock_);
  questions_.clear();
  questionCount_ = 0;
  handled_ = 0;
}

void FakeClient::SetRecordLimit(std::size_t limit) {
  std::lock_guard guard(lock_);
  recordLimit_ = std::max<std::size_t>(limit, 1);
  while (questions_.size() > recordLimit_) questions_.pop_front();
}

std::size_t FakeClient::RecordLimit() const {
  std::lock_guard guard(lock_);
  return recordLimit_;
}

bool FakeClient::WaitForHandled(std::size_t count, DWORD ms) const {
  std::unique_lock guard(lock_);
  return questionCame_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return handled_ >= count; });
}

void FakeClient::Serve() {
  for (;;) {
    platform::pipe::PipeConnection connection;
    platform::pipe::PipeResult accepted;
    std::uint64_t order;
    {
      // Taking turns keeps a new connection from waking every idle thread.
      std::lock_guard turn(acceptTurn_);
      if (stop_.IsSet()) break;
      accepted = listener_.Accept(connection, INFINITE, &stop_);
      order = nextOrder_++;
    }
    if (stop_.IsSet() || accepted == platform::pipe::PipeResult::Cancelled ||
        accepted == platform::pipe::PipeResult::NotConnected) {
      break;
    }
    if (accepted != platform::pipe::PipeResult::Ok) continue;
    if (!HandleOne(connection, order)) break;
  }
  // The first one out ends the serving of all.
  stop_.Set();
  bool last;
  {
    std::lock_guard guard(lock_);
    last = --servingThreads_ == 0;
  }
  if (last) listener_.Stop();
  questionCame_.notify_all();
}

bool FakeClient::HandleOne(platform::pipe::PipeConnection& connection, std::uint64_t order) {
  std::wstring message;
  if (connection.ReceiveText(message, kIoLimitMs, &stop_) != platform::pipe::PipeResult::Ok) return !stop_.IsSet();
  if (message.find(kShutdown) != std::wstring::npos) return false;

  Question question;
  question.askerUid = connection.Peer().valid ? connection.Peer().uid : 0xFFFFFFFFu;
  common::protocol::ClientRequest request;
  if (common::protocol::ParseClientRequest(message, request)) {
    question.wellFormed = true;
    question.id = std::move(request.id);
    question.body = std::move(request.body);
  }
  question.message = std::move(message);
  std::function<void(const Question&)> sink;
  {
    std::lock_guard guard(lock_);
    // In the order the connections came, which is the order the asker sent
    // them in, however the serving threads' reads fall.
    auto at = questions_.end();
    while (at != questions_.begin() && std::prev(at)->order > order) --at;
    question.order = order;
    questions_.insert(at, question);
    if (questions_.size() > recordLimit_) questions_.pop_front();
    ++questionCount_;
    sink = sink_;
  }
  questionCame_.notify_all();
  if (sink) sink(question);

  switch (Respond(connection, question)) {
    case Outcome::End:
      return false;
    case Outcome::Held:
      return true;
    case Outcome::Handled:
      break;
  }
  {
    std::lock_guard guard(lock_);
    ++handled_;
  }
  questionCame_.notify_all();
  return true;
}

FakeClient::Outcome FakeClient::Respond(platform::pipe::PipeConnection& connection, const Question& question) {
  if (!question.wellFormed) {
    connection.SendText(L"", kIoLimitMs, &stop_);
    return Outcome::Handled;
  }
  const RulePtr rule = Choose(question.body);
  if (rule->delayMs > 0 && stop_.Wait(rule->delayMs) == WAIT_OBJECT_0) return Outcome::End;
  switch (rule->behavior) {
    case Behavior::Answer:
      connection.SendText(common::protocol::FormatReply(rule->reply, question.id), kIoLimitMs, &stop_);
      break;
    case Behavior::Raw:
      connection.SendText(rule->reply, kIoLimitMs, &stop_);
      break;
    case Behavior::Empty:
      connection.SendText(L"", kIoLimitMs, &stop_);
      break;
    case Behavior::Close:
      break;
    case Behavior::Hang: {
      // Held open and never answered; the thread goes on serving others.
      std::lock_guard guard(lock_);
      held_.push_back(std::move(connection));
      return Outcome::Held;
    }
  }
  return Outcome::Handled;
}

FakeClient::RulePtr FakeClient::Choose(const std::wstring& body) const {
  // Matched outside the lock: the serving threads look up their answers
  // side by side.
  std::shared_ptr<const std::vector<RulePtr>> rules;
  RulePtr fallback;
  {
    std::lock_guard guard(lock_);
    rules = rules_;
    fallback = default_;
  }
  for (const RulePtr& rule : *rules) {
    switch (rule->match) {
      case Match::Exact:
        if (body == rule->pattern) return rule;
        break;
      case Match::Prefix:
        if (body.compare(0, rule->pattern.size(), rule->pattern) == 0) return rule;
        break;
      case Match::Regex:
        if (std::regex_match(body, rule->regex)) return rule;
        break;
    }
  }
  return fallback;
}

}  // namespace testkit
