#include "core/service/client/my_client_interface.h"

#include <mutex>
#include <utility>

#include "common/protocol/client_protocol.h"
#include "common/text/conversions.h"
#include "core/service/client/answer_wait.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_text.h"

namespace core::service {
namespace {

using common::protocol::AnswerCharAt;
using common::protocol::AnswerLeadingNumber;
using common::protocol::AnswerStartsWith;
using common::text::AnsiToWide;
using common::text::WideToAnsi;

// Field separators of the client's request language.
constexpr wchar_t kConnectionMark = L'\u00F0';  // after a connection id; in the application question
constexpr char kConnectionMarkAnsi = '\xF0';    // the same in a Windows-1252 question
constexpr wchar_t kFieldMark = L'\u00FF';       // between the fields of reports and logins
constexpr wchar_t kLogFieldMark = L'\u0001';    // between the fields of the usage logs

// The longest line the site question writes (the buffer it was sized for).
constexpr std::size_t kSiteLineChars = 2000 - 1;

std::mutex g_handlerLock;
std::function<void()> g_loggedOutHandler;

std::shared_ptr<CCoreDebugLog> Log() { return CCoreDebugLog::CurrentOrDropping(); }

bool Answered(ClientAnswerResult result) { return result == ClientAnswer_Answered; }

// The end of a question whose answer nobody reads.
ClientAnswerBytesCallback Unread() {
  return [](ClientAnswerResult, std::string) {};
}

// ParseBlockSiteReply, logging its reading to `log` unless it is null.
bool ReadBlockSiteReply(std::string_view answer, std::string& reason, CCoreDebugLog* log) {
  if (answer.empty()) {
    if (log) log->LogStatus(L"Client response is not available");
    return true;
  }
  // Only a verdict the client's language has lets a site pass: "N" (or "Y")
  // alone or followed by a blank, the end mark or the reply's trailer. Anything else is no
  // answer to this question, and a site nobody judged does not pass.
  const char after = answer.size() > 1 ? answer[1] : '\0';
  const bool readable =
      (answer[0] == 'Y' || answer[0] == 'N') && (after == '\0' || after == ' ' || after == '#' || after == '!');
  if (!readable) {
    if (log) log->LogStatus(L"Client response cannot be read; blocking site");
    reason = "norapp";
    return true;
  }
  if (answer[0] != 'Y') {
    if (log) log->LogStatus(L"Not blocking site");
    return false;
  }
  if (log) log->LogStatus(L"Client says to block");
  const std::string_view rest = answer.size() > 2 ? answer.substr(2) : std::string_view();
  reason.assign(rest.substr(0, rest.find('#')));
  return true;
}

}  // namespace

bool ParseBlockSiteReply(std::string_view answer, std::string& reason) {
  return ReadBlockSiteReply(answer, reason, Log().get());
}

CMyClientInterface::CMyClientInterface(std::wstring_view userSid, std::shared_ptr<IClientTransport> transport)
    : CClientInterface(userSid, std::move(transport)) {}

CMyClientInterface::~CMyClientInterface() { Stop(); }

namespace {

// The site question: the connection id goes first, as the client skips
// everything before the mark; only its low 32 bits, as a signed number.
// Logs the asking unless `log` is null.
std::string SiteQuestionId(LONGLONG connectionId, std::string_view url, CCoreDebugLog* log) {
  if (log) {
    log->LogStatusDetail(L"CMyClientInterface::ShouldBlockSite", AnsiToWide(url));
    std::wstring line = L"CMyClientInterface::ShouldBlockSite() - Asking client about site (" + AnsiToWide(url) +
                        L") connection(" + std::to_wstring(connectionId) + L")";
    if (line.size() > kSiteLineChars) line.resize(kSiteLineChars);
    log->LogStatus(line);
  }
  return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(connectionId))));
}

// The verdict on the site question's outcome, with its fall-backs.
bool ReadSiteOutcome(ClientAnswerResult result, std::string_view answer, std::string& reason, CCoreDebugLog* log) {
  if (result == ClientAnswer_NotReached) {
    if (log) log->LogStatus(L"Client not responding to query");
    reason = "nosapp";
    return true;
  }
  if (result != ClientAnswer_Answered) {
    if (log) log->LogStatus(L"Didn't receive anything from client");
    reason = "norapp";
    return true;
  }
  const bool block = ReadBlockSiteReply(answer, reason, log);
  if (log) {
    log->LogStatus(L"CMyClientInterface::ShouldBlockSite() - Response from client " + AnsiToWide(answer));
  }
  return block;
}

// ReadSiteOutcome on the answer as it came from the pipe (UTF-16LE): the
// same reading, of the verdict's character and the reason only.
bool ReadSiteOutcomeUtf16Le(ClientAnswerResult result, std::string_view answer, std::string& reason,
                            CCoreDebugLog* log) {
  // The whole answer is converted only for the log.
  if (log || result != ClientAnswer_Answered) {
    return ReadSiteOutcome(result, common::protocol::AnswerAnsiUtf16Le(answer), reason, log);
  }
  // As ReadBlockSiteReply reads the ANSI text, which ends at a NUL.
  const wchar_t verdict = common::protocol::AnswerCharAtUtf16Le(answer, 0);
  const wchar_t after = common::protocol::AnswerCharAtUtf16Le(answer, 1);
  const bool readable =
      (verdict == L'Y' || verdict == L'N') && (after == L'\0' || after == L' ' || after == L'#' || after == L'!');
  if (!readable) {
    // As ReadBlockSiteReply: no answer, or one that cannot be read, blocks.
    if (verdict != L'\0') reason = "norapp";
    return true;
  }
  if (verdict != L'Y') return false;
  reason = common::protocol::AnswerAnsiUtf16Le(answer, 2, L'#');
  return true;
}

}  // namespace

std::shared_ptr<CCoreDebugLog> CMyClientInterface::SiteQuestionLog() { return IsCoreLogLevelSet() ? Log() : nullptr; }

void CMyClientInterface::AskSiteQuestion(LONGLONG connectionId, std::string_view url, AskedFrom from,
                                         CCoreDebugLog* log, ClientAnswerBytesCallback done) {
  const std::string id = SiteQuestionId(connectionId, url, log);
  QueryClient(ClientQuestions({id, std::string_view(&kConnectionMarkAnsi, 1), url}, std::move(done)), from);
}

bool CMyClientInterface::ReadSiteAnswer(ClientAnswerResult result, std::string_view answerUtf16Le,
                                        std::string& reason, CCoreDebugLog* log) {
  return ReadSiteOutcomeUtf16Le(result, answerUtf16Le, reason, log);
}

namespace {

// The decimal digits of `value`, in `buffer`, without an allocation.
template <std::size_t N>
std::wstring_view DecimalDigits(std::uint64_t value, wchar_t (&buffer)[N]) {
  static_assert(N >= 20, "room for every 64-bit value");
  std::size_t at = N;
  do {
    buffer[--at] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  return std::wstring_view(buffer + at, N - at);
}

}  // namespace

// Every new connection asks these two: their texts go into the pipe's
// message in one pass, and only the one character read of the answer is
// decoded.
namespace {

// No answer blocks: a program the client could not judge does not pass.
// An answer that is neither "AB:N" nor "AB:Y" cannot be read: it blocks too.
ClientAnswerBytesCallback ApplicationVerdict(std::function<void(bool block)> done) {
  return [done = std::move(done)](ClientAnswerResult result, std::string answer) {
    using common::protocol::AnswerCharAtUtf16Le;
    done(!Answered(result) || AnswerCharAtUtf16Le(answer, 0) != L'A' || AnswerCharAtUtf16Le(answer, 1) != L'B' ||
         AnswerCharAtUtf16Le(answer, 2) != L':' || AnswerCharAtUtf16Le(answer, 3) != L'N');
  };
}

}  // namespace

void CMyClientInterface::ShouldBlockApplication(LONGLONG connectionId, std::uint16_t port,
                                                std::wstring_view exeFileName, AskedFrom from,
                                                std::function<void(bool block)> done) {
  wchar_t portDigits[20];
  wchar_t idDigits[20];
  const std::wstring_view mark(&kConnectionMark, 1);
  QueryClient(ClientQuestions({L"AB:", DecimalDigits(port, portDigits), L",", exeFileName, mark, exeFileName, mark,
                               DecimalDigits(static_cast<std::uint64_t>(connectionId), idDigits)},
                              ApplicationVerdict(std::move(done))),
              from);
}

void CMyClientInterface::ReportAndAskApplication(LONGLONG connectionId, std::uint16_t port,
                                                 std::wstring_view exeFileName, std::wstring_view fullPath,
                                                 AskedFrom from, std::function<void(bool block)> done) {
  wchar_t portDigits[20];
  wchar_t idDigits[20];
  const std::wstring_view portText(DecimalDigits(port, portDigits));
  const std::wstring_view fieldMark(&kFieldMark, 1);
  const std::wstring_view connectionMark(&kConnectionMark, 1);
  QueryClient(ClientQuestions::Together(
                  {{L"AR:", exeFileName, fieldMark, fullPath, fieldMark, portText}, Unread()},
                  {{L"AB:", portText, L",", exeFileName, connectionMark, exeFileName, connectionMark,
                    DecimalDigits(static_cast<std::uint64_t>(connectionId), idDigits)},
                   ApplicationVerdict(std::move(done))}),
              from);
}

void CMyClientInterface::ReportApplication(std::wstring_view exeFileName, std::wstring_view fullPath,
                                           std::uint16_t port) {
  wchar_t portDigits[20];
  const std::wstring_view mark(&kFieldMark, 1);
  // Nobody reads the answer, so nobody waits for it: the connection's own
  // question follows at once.
  QueryClient(ClientQuestions({L"AR:", exeFileName, mark, fullPath, mark, DecimalDigits(port, portDigits)}, Unread()),
              AskedFrom{});
}

bool CMyClientInterface::ShouldCategorizeSSL() {
  std::wstring answer;
  if (!Answered(WaitForClientAnswer(*this, L"PX:categorizessl", answer)) || answer.empty()) return true;
  return answer.find(L"PX:N") == std::wstring::npos;
}

PipeClientQueryPtr CMyClientInterface::NotifyUserOfSSLBlock(LONGLONG connectionId) {
  return QueryClientAsync(connectionId, kTagNotifyUserOfSSLBlock, L"PX:notifysslblock");
}

void CMyClientInterface::LogHttpPOSTData(LONGLONG connectionId, std::wstring_view url, std::wstring_view first,
                                         std::wstring_view second) {
  std::wstring question = L"PX:logpostdata ";
  question += url;
  question += kLogFieldMark;
  question += first;
  question += kLogFieldMark;
  question += second;
  QueryClientAsync(connectionId, kTagLogHttpPOSTData, question);
}

bool CMyClientInterface::SendMonitorData(LONGLONG connectionId, bool inbound, std::int32_t protocolType,
                                         std::span<const std::uint8_t> data, std::string& records) {
  const auto log = Log();
  log->LogStatusDetail(
      L"MonitorData",
      AnsiToWide(MakePrintable(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))));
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
  log->LogStatusDetail(L"MonitorData", question);

  std::wstring answer;
  if (!Answered(WaitForClientAnswer(*this, question, answer))) return false;
  if (answer.size() >= 8 && AnswerStartsWith(answer, L"PX:req")) records = WideToAnsi(answer.substr(7));
  return true;
}

bool CMyClientInterface::ShouldMonitorProtocol(std::int32_t watchRuleId) {
  std::wstring answer;
  return Answered(WaitForClientAnswer(*this, L"AM:" + std::to_wstring(watchRuleId), answer)) && AnswerStartsWith(answer, L"AM:Y");
}

bool CMyClientInterface::ShouldBlockProtocol(std::int32_t packetRuleId) {
  std::wstring answer;
  return Answered(WaitForClientAnswer(*this, L"AF:" + std::to_wstring(packetRuleId), answer)) && AnswerStartsWith(answer, L"AF:Y");
}

bool CMyClientInterface::FetchList(std::string_view listName, std::string& list) {
  std::wstring answer;
  if (!Answered(WaitForClientAnswer(*this, L"PX:" + AnsiToWide(listName), answer))) return false;
  list = WideToAnsi(answer);
  return true;
}

void CMyClientInterface::LogBadWord(std::wstring_view text, std::wstring_view word) {
  // Nobody reads the answer, so nobody waits for it: the decision that found
  // the word may run on a thread that owns sockets.
  const std::wstring_view mark(&kLogFieldMark, 1);
  QueryClient(ClientQuestions({L"PX:logbadword ", word, mark, text}, Unread()), AskedFrom{});
}

namespace {

// The e-mail questions block on a 'Y' at the reply's fourth character;
// with `unansweredBlocks`, on anything but an answer with an 'N' there.
bool EmailAnswerSaysYes(CClientInterface& client, const std::wstring& question, bool unansweredBlocks = false) {
  std::wstring answer;
  if (!Answered(WaitForClientAnswer(client, question, answer))) return unansweredBlocks;
  const wchar_t verdict = AnswerCharAt(answer, 3);
  return unansweredBlocks ? verdict != L'N' : verdict == L'Y';
}

}  // namespace

bool CMyClientInterface::IsEmailFilteringOn() { return EmailAnswerSaysYes(*this, L"EM:?,"); }

bool CMyClientInterface::ShouldBlockEmailAddress(bool incoming, std::wstring_view address, bool unansweredBlocks) {
  std::wstring question = incoming ? L"EM:MSG,i," : L"EM:MSG,o,";
  question += address;
  return EmailAnswerSaysYes(*this, question, unansweredBlocks);
}

bool CMyClientInterface::ShouldBlockEmailAccount(std::wstring_view account, bool unansweredBlocks) {
  std::wstring question = L"EM:ACC,";
  question += account;
  return EmailAnswerSaysYes(*this, question, unansweredBlocks);
}

bool CMyClientInterface::ClientLogin() {
  // The user is at the login window already; asking would open a second one.
  if (CachedClientState() == ClientState_LoginWindow) return false;
  std::wstring answer;
  return Answered(WaitForClientAnswer(*this, L"PX:login", answer)) && AnswerStartsWith(answer, L"PX:ok");
}

void CMyClientInterface::ClientLogin(LONGLONG connectionId) { QueryClientAsync(connectionId, kTagClientLogin, L"PX:login"); }

bool CMyClientInterface::MetroLogin(std::string_view user, std::string_view password, std::string_view flag,
                                    std::string& status) {
  std::wstring question = L"PX:metrologin " + AnsiToWide(user);
  question += kFieldMark;
  question += AnsiToWide(password);
  question += kFieldMark;
  question += AnsiToWide(flag);
  std::wstring answer;
  if (!Answered(WaitForClientAnswer(*this, question, answer)) || answer.empty()) return false;
  std::string text = answer.size() > 4 ? WideToAnsi(answer.substr(4, 3)) : std::string();
  if (!text.empty() && text.back() == '\0') text.pop_back();
  status = std::move(text);
  return true;
}

bool CMyClientInterface::SupportsMetroMode() {
  std::wstring answer;
  return Answered(WaitForClientAnswer(*this, L"PX:supportsmetromode", answer)) && AnswerStartsWith(answer, L"PX:Y");
}

bool CMyClientInterface::IsInMetroMode() {
  std::wstring answer;
  return Answered(WaitForClientAnswer(*this, L"PX:isinmetromode", answer)) && AnswerStartsWith(answer, L"PX:Y");
}

void CMyClientInterface::ShowToast(LONGLONG connectionId) {
  QueryClientAsync(connectionId, kTagShowToast, L"PX:showtoast 0");
}

std::int32_t CMyClientInterface::GetClientState() {
  std::wstring answer;
  if (Answered(WaitForClientAnswer(*this, L"PX:getclientstate", answer))) {
    // An answer in the extended form means the client's filtering is off.
    StoreClientState(AnswerStartsWith(answer, L"PX:") ? ClientState_Disabled : AnswerLeadingNumber(answer));
  }
  // Unanswered, the last known state stands, however old.
  return StoredClientState();
}

bool CMyClientInterface::DoesUserNeedToLoginManually() {
  const std::int32_t state = CachedAutoLoginState();
  if (state == AutoLogin_Manual) return true;
  if (state == AutoLogin_NotAsked) {
    std::wstring answer;
    if (Answered(WaitForClientAnswer(*this, L"PX:queryautologin", answer))) {
      StoreAutoLoginState(answer.find(L"PX:Y") != std::wstring::npos ? AutoLogin_Automatic : AutoLogin_Manual);
    }
  }
  return CachedAutoLoginState() == AutoLogin_Manual;
}

bool CMyClientInterface::CheckForClientResponse(const PipeClientQueryPtr& query, std::int32_t& code,
                                                std::string& reason) {
  const auto log = Log();
  log->LogStatus(L"CMyClientInterface::CheckForClientResponse");
  if (!query || !query->Keep()) {
    log->LogStatus(L"End of check for client response");
    return false;
  }
  log->LogStatus(L"Query is not null");
  if (query->Status() == PipeClientStatus_Pending) query->DoneEvent().Wait(30);
  switch (query->Status()) {
    case PipeClientStatus_NoClientStart:
    case PipeClientStatus_NoSend:
      code = ClientAnswer_NotReached;
      log->LogStatus(L"PipeClientStatus_NoClientStart");
      reason = "nosapp";
      break;
    case PipeClientStatus_NoReceive:
      code = ClientAnswer_NoAnswer;
      log->LogStatus(L"PipeClientStatus_NoReceive");
      reason = "norapp";
      break;
    default:
      log->LogStatus(L"PipeClientStatus_Success");
      code = ProcessClientResponse(query, reason);
      break;
  }
  query->SetKeep(false);
  log->LogStatus(L"End of check for client response");
  return true;
}

std::int32_t CMyClientInterface::ProcessClientResponse(const PipeClientQueryPtr& query, std::string& reason) {
  if (!query || query->Caller() != kTagShouldBlockSite) return kClientResponseNotASiteCheck;
  return ParseBlockSiteReply(WideToAnsi(query->Response()), reason) ? kClientResponseBlock : kClientResponseAllow;
}

void CMyClientInterface::SetClientState(std::int32_t state) {
  CClientInterface::SetClientState(state);
  if (state != ClientState_LoggedOut) return;
  std::function<void()> handler;
  {
    std::lock_guard guard(g_handlerLock);
    handler = g_loggedOutHandler;
  }
  if (handler) handler();
}

void CMyClientInterface::SetLoggedOutHandler(std::function<void()> handler) {
  std::lock_guard guard(g_handlerLock);
  g_loggedOutHandler = std::move(handler);
}

}  // namespace core::service
