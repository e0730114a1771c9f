#include "core/service/filter/scripted_client_questions.h"

#include <utility>

#include "common/protocol/client_protocol.h"
#include "common/text/conversions.h"

namespace core::service {
namespace {

using common::protocol::AnswerCharAt;
using common::protocol::AnswerLeadingNumber;
using common::protocol::AnswerStartsWith;
using common::text::AnsiToWide;
using common::text::WideToAnsi;

constexpr wchar_t kConnectionMark = L'\u00F0';
constexpr char kConnectionMarkAnsi = '\xF0';
constexpr wchar_t kFieldMark = L'\u00FF';
constexpr wchar_t kLogFieldMark = L'\u0001';

bool Answered(ClientAnswerResult result) { return result == ClientAnswer_Answered; }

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

CScriptedClientQuestions::CScriptedClientQuestions()
    : table_(std::make_shared<const Table>()),
      clientKind_(ClientKind_None),
      clientState_(ClientState_Unknown),
      autoLoginState_(AutoLogin_NotAsked) {}

CScriptedClientQuestions::~CScriptedClientQuestions() = default;

std::shared_ptr<const CScriptedClientQuestions::Table> CScriptedClientQuestions::CurrentTable() const {
  std::lock_guard guard(lock_);
  return table_;
}

void CScriptedClientQuestions::Publish(std::shared_ptr<const Table> table) {
  std::lock_guard guard(lock_);
  table_ = std::move(table);
}

void CScriptedClientQuestions::AnswerExact(std::wstring body, std::wstring reply, Outcome outcome) {
  auto table = std::make_shared<Table>(*CurrentTable());
  table->rules.push_back(Rule{Match::Exact, std::move(body), std::move(reply), outcome});
  Publish(std::move(table));
}

void CScriptedClientQuestions::AnswerPrefix(std::wstring prefix, std::wstring reply, Outcome outcome) {
  auto table = std::make_shared<Table>(*CurrentTable());
  table->rules.push_back(Rule{Match::Prefix, std::move(prefix), std::move(reply), outcome});
  Publish(std::move(table));
}

void CScriptedClientQuestions::AnswerContaining(std::wstring part, std::wstring reply, Outcome outcome) {
  auto table = std::make_shared<Table>(*CurrentTable());
  table->rules.push_back(Rule{Match::Contains, std::move(part), std::move(reply), outcome});
  Publish(std::move(table));
}

void CScriptedClientQuestions::SetDefault(std::wstring reply, Outcome outcome) {
  auto table = std::make_shared<Table>(*CurrentTable());
  table->fallback = Rule{Match::Exact, L"", std::move(reply), outcome};
  Publish(std::move(table));
}

void CScriptedClientQuestions::SetRules(std::vector<Rule> rules) {
  auto table = std::make_shared<Table>(*CurrentTable());
  table->rules = std::move(rules);
  Publish(std::move(table));
}

void CScriptedClientQuestions::ClearRules() { SetRules({}); }

std::vector<std::wstring> CScriptedClientQuestions::Questions() const {
  std::lock_guard guard(lock_);
  return questions_;
}

std::size_t CScriptedClientQuestions::CountAsked(std::wstring_view prefix) const {
  std::lock_guard guard(lock_);
  std::size_t count = 0;
  for (const std::wstring& question : questions_) {
    if (std::wstring_view(question).starts_with(prefix)) ++count;
  }
  return count;
}

void CScriptedClientQuestions::ClearQuestions() {
  std::lock_guard guard(lock_);
  questions_.clear();
}

std::wstring CScriptedClientQuestions::ClientPath() const {
  std::lock_guard guard(lock_);
  return clientPath_;
}

bool CScriptedClientQuestions::Start() {
  stopped_.store(false);
  return true;
}

void CScriptedClientQuestions::Shutdown() { stopped_.store(true); }

void CScriptedClientQuestions::SetQuestionHook(std::function<void(std::wstring_view)> hook) {
  std::lock_guard guard(lock_);
  hook_ = hook ? std::make_shared<const std::function<void(std::wstring_view)>>(std::move(hook)) : nullptr;
}

ClientAnswerResult CScriptedClientQuestions::QueryClient(std::wstring_view request, std::wstring& answer) {
  std::shared_ptr<const std::function<void(std::wstring_view)>> hook;
  {
    std::lock_guard guard(lock_);
    if (recording_.load()) questions_.emplace_back(request);
    hook = hook_;
  }
  if (hook) (*hook)(request);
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
  answer = chosen->reply;
  answer += L'!';
  answer += std::to_wstring(nextId_.fetch_add(1));
  answer += L"~~!";
  return ClientAnswer_Answered;
}

void CScriptedClientQuestions::Queue(std::wstring_view request) {
  if (!recording_.load()) return;
  std::lock_guard guard(lock_);
  questions_.emplace_back(request);
}

bool CScriptedClientQuestions::AnsweredYesAt3(std::wstring_view request) {
  std::wstring answer;
  return Answered(QueryClient(request, answer)) && AnswerCharAt(answer, 3) == L'Y';
}

bool CScriptedClientQuestions::AnsweredStartsWith(std::wstring_view request, std::wstring_view prefix) {
  std::wstring answer;
  return Answered(QueryClient(request, answer)) && AnswerStartsWith(answer, prefix);
}

void CScriptedClientQuestions::SetClientState(std::int32_t state) {
  autoLoginState_.store(AutoLogin_NotAsked);
  clientState_.store(state == 0 ? ClientState_Unknown : state);
}

std::int32_t CScriptedClientQuestions::GetClientState() {
  std::wstring answer;
  if (Answered(QueryClient(L"PX:getclientstate", answer))) {
    clientState_.store(AnswerStartsWith(answer, L"PX:") ? ClientState_Disabled : AnswerLeadingNumber(answer));
  }
  return clientState_.load();
}

bool CScriptedClientQuestions::DoesUserNeedToLoginManually() {
  const std::int32_t state = autoLoginState_.load();
  if (state == AutoLogin_Manual) return true;
  if (state == AutoLogin_NotAsked) {
    std::wstring answer;
    if (Answered(QueryClient(L"PX:queryautologin", answer))) {
      autoLoginState_.store(answer.find(L"PX:Y") != std::wstring::npos ? AutoLogin_Automatic : AutoLogin_Manual);
    }
  }
  return autoLoginState_.load() == AutoLogin_Manual;
}

void CScriptedClientQuestions::SetClientPath(std::wstring_view fullPath) {
  std::lock_guard guard(lock_);
  clientPath_.assign(fullPath);
}

bool CScriptedClientQuestions::ShouldBlockSite(LONGLONG connectionId, std::string_view url, std::string& reason) {
  std::string question =
      std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(connectionId))));
  question += kConnectionMarkAnsi;
  question += url;
  std::wstring wide;
  const ClientAnswerResult result = QueryClient(AnsiToWide(question), wide);
  if (result == ClientAnswer_NotReached) {
    reason = "nosapp";
    return true;
  }
  if (result != ClientAnswer_Answered) {
    reason = "norapp";
    return true;
  }
  const std::string answer = WideToAnsi(wide);
  if (answer.empty()) return true;
  if (answer[0] != 'Y') return false;
  const std::string_view rest = answer.size() > 2 ? std::string_view(answer).substr(2) : std::string_view();
  reason.assign(rest.substr(0, rest.find('#')));
  return true;
}

bool CScriptedClientQuestions::ShouldBlockApplication(LONGLONG connectionId, std::uint16_t port,
                                                      std::wstring_view exeFileName) {
  std::wstring question = L"AB:" + std::to_wstring(port) + L",";
  question += exeFileName;
  question += kConnectionMark;
  question += exeFileName;
  question += kConnectionMark;
  question += std::to_wstring(static_cast<std::uint64_t>(connectionId));
  std::wstring answer;
  if (!Answered(QueryClient(question, answer))) return true;
  return AnswerCharAt(answer, 3) == L'Y';
}

void CScriptedClientQuestions::ReportApplication(std::wstring_view exeFileName, std::wstring_view fullPath,
                                                 std::uint16_t port) {
  std::wstring question = L"AR:";
  question += exeFileName;
  question += kFieldMark;
  question += fullPath;
  question += kFieldMark;
  question += std::to_wstring(port);
  std::wstring ignored;
  QueryClient(question, ignored);
}

bool CScriptedClientQuestions::ShouldCategorizeSSL() {
  std::wstring answer;
  if (!Answered(QueryClient(L"PX:categorizessl", answer)) || answer.empty()) return true;
  return answer.find(L"PX:N") == std::wstring::npos;
}

void CScriptedClientQuestions::NotifyUserOfSSLBlock(LONGLONG) { Queue(L"PX:notifysslblock"); }

bool CScriptedClientQuestions::IsEmailFilteringOn() { return AnsweredYesAt3(L"EM:?,"); }

bool CScriptedClientQuestions::ClientLogin() {
  if (CachedClientState() == ClientState_LoginWindow) return false;
  return AnsweredStartsWith(L"PX:login", L"PX:ok");
}

void CScriptedClientQuestions::ClientLogin(LONGLONG) { Queue(L"PX:login"); }

bool CScriptedClientQuestions::MetroLogin(std::string_view user, std::string_view password, std::string_view flag,
                                          std::string& status) {
  std::wstring question = L"PX:metrologin " + AnsiToWide(user);
  question += kFieldMark;
  question += AnsiToWide(password);
  question += kFieldMark;
  question += AnsiToWide(flag);
  std::wstring answer;
  if (!Answered(QueryClient(question, answer)) || answer.empty()) return false;
  std::string text = answer.size() > 4 ? WideToAnsi(answer.substr(4, 3)) : std::string();
  if (!text.empty() && text.back() == '\0') text.pop_back();
  status = std::move(text);
  return true;
}

bool CScriptedClientQuestions::SupportsMetroMode() { return AnsweredStartsWith(L"PX:supportsmetromode", L"PX:Y"); }

bool CScriptedClientQuestions::IsInMetroMode() { return AnsweredStartsWith(L"PX:isinmetromode", L"PX:Y"); }

void CScriptedClientQuestions::ShowToast(LONGLONG) { Queue(L"PX:showtoast 0"); }

bool CScriptedClientQuestions::FetchList(std::string_view listName, std::string& list) {
  std::wstring answer;
  if (!Answered(QueryClient(L"PX:" + AnsiToWide(listName), answer))) return false;
  list = WideToAnsi(answer);
  return true;
}

bool CScriptedClientQuestions::ShouldBlockProtocol(std::int32_t packetRuleId) {
  return AnsweredStartsWith(L"AF:" + std::to_wstring(packetRuleId), L"AF:Y");
}

bool CScriptedClientQuestions::ShouldMonitorProtocol(std::int32_t watchRuleId) {
  return AnsweredStartsWith(L"AM:" + std::to_wstring(watchRuleId), L"AM:Y");
}

bool CScriptedClientQuestions::SendMonitorData(LONGLONG connectionId, bool inbound, std::int32_t protocolType,
                                               std::span<const std::uint8_t> data, std::string& records) {
  std::wstring question = L"PX:monitordata ";
  question += std::to_wstring(static_cast<std::uint64_t>(connectionId));
  question += inbound ? L" I " : L" O ";
  question += std::to_wstring(protocolType);
  question += L' ';
  question += std::to_wstring(static_cast<std::uint64_t>(data.size()));
  for (std::uint8_t byte : data) {
    question += L' ';
    question += std::to_wstring(static_cast<unsigned>(byte));
  }
  std::wstring answer;
  if (!Answered(QueryClient(question, answer))) return false;
  if (answer.size() >= 8 && AnswerStartsWith(answer, L"PX:req")) records = WideToAnsi(answer.substr(7));
  return true;
}

bool CScriptedClientQuestions::LogBadWord(std::wstring_view text, std::wstring_view word) {
  std::wstring question = L"PX:logbadword ";
  question += word;
  question += kLogFieldMark;
  question += text;
  std::wstring ignored;
  return Answered(QueryClient(question, ignored));
}

void CScriptedClientQuestions::LogHttpPOSTData(LONGLONG, std::wstring_view url, std::wstring_view first,
                                               std::wstring_view second) {
  std::wstring question = L"PX:logpostdata ";
  question += url;
  question += kLogFieldMark;
  question += first;
  question += kLogFieldMark;
  question += second;
  Queue(question);
}

bool CScriptedClientQuestions::ShouldBlockEmailAddress(bool incoming, std::wstring_view address) {
  std::wstring question = incoming ? L"EM:MSG,i," : L"EM:MSG,o,";
  question += address;
  return AnsweredYesAt3(question);
}

bool CScriptedClientQuestions::ShouldBlockEmailAccount(std::wstring_view account) {
  std::wstring question = L"EM:ACC,";
  question += account;
  return AnsweredYesAt3(question);
}

}  // namespace core::service
