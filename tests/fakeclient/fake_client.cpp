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
  return loop_.Start(pipeName_, [this](platform::pipe::PipeServeLoop::Request request) {
    return Handle(std::move(request));
  });
}

void FakeClient::Stop() {
  loop_.Stop();
  questionCame_.notify_all();
}

bool FakeClient::IsServing() const { return loop_.IsServing(); }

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

bool FakeClient::Handle(platform::pipe::PipeServeLoop::Request request) {
  const std::wstring message = platform::text::Utf16LeToWide(request.message);
  if (message.find(kShutdown) != std::wstring::npos) {
    questionCame_.notify_all();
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
  std::function<void(const Question&)> sink;
  {
    std::lock_guard guard(lock_);
    // In the order the connections came, which is the order the asker sent
    // them in, whatever order their questions became whole in.
    auto at = questions_.end();
    while (at != questions_.begin() && std::prev(at)->order > question.order) --at;
    questions_.insert(at, question);
    if (questions_.size() > recordLimit_) questions_.pop_front();
    ++questionCount_;
    sink = sink_;
  }
  questionCame_.notify_all();
  if (sink) sink(question);
  if (!loop_.IsServing()) return false;
  Respond(request.connection, question);
  return true;
}

void FakeClient::Answered() {
  {
    std::lock_guard guard(lock_);
    ++handled_;
  }
  questionCame_.notify_all();
}

void FakeClient::Respond(std::uint64_t connection, const Question& question) {
  if (!question.wellFormed) {
    loop_.Answer(connection, {});
    Answered();
    return;
  }
  const RulePtr rule = Choose(question.body);
  auto act = [this, connection, rule, id = question.id] {
    switch (rule->behavior) {
      case Behavior::Answer:
        loop_.Answer(connection, platform::text::WideToUtf16Le(common::protocol::FormatReply(rule->reply, id)));
        break;
      case Behavior::Raw:
        loop_.Answer(connection, platform::text::WideToUtf16Le(rule->reply));
        break;
      case Behavior::Empty:
        loop_.Answer(connection, {});
        break;
      case Behavior::Close:
        loop_.Close(connection);
        break;
      case Behavior::Hang:
        // Held open and never answered, until the fake stops.
        return;
    }
    Answered();
  };
  if (rule->delayMs > 0 && rule->behavior != Behavior::Hang) {
    // A stop before it is due drops it with the connection.
    loop_.RunAt(std::chrono::steady_clock::now() + std::chrono::milliseconds(rule->delayMs), act);
  } else {
    act();
  }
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
