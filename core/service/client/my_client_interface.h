// CMyClientInterface: the questions the core puts to a user's client
// program, in the client's request language, over the transport of
// CClientInterface. Each operation writes one question, sends it, and turns
// the answer into a yes/no, a text or a number.
//
// Answers are read from their first character (the trailer "!<id>~~!" that
// follows the reply is neither removed nor checked), so "position 3" is the
// fourth character of the client's reply.
//
// When no answer comes (client not running, pipe missing, no reply, the wait
// ran out) every question has a fixed fall-back:
//   block:  ShouldBlockSite (reason "nosapp" when the client could not be
//           reached, "norapp" otherwise), ShouldBlockApplication;
//   allow:  ShouldCategorizeSSL (true: categorise);
//   false:  every other question with a result;
//   kept:   GetClientState (the last known state), DoesUserNeedToLoginManually
//           (false, and asked again next time).
//
// The same operations serve an in-process client: given a transport
// (client_transport.h), the questions are answered through it instead of
// the pipe, and everything above holds unchanged.
//
// The filter's threads, the mail proxy's threads and the request pipe's
// thread call these at once for one user; they share only the transport and
// the two states.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/service/client/client_interface.h"

namespace core::service {

class CCoreDebugLog;

// The tags of asynchronous questions, kept in their query records.
inline constexpr wchar_t kTagShouldBlockSite[] = L"ShouldBlockSite";
inline constexpr wchar_t kTagNotifyUserOfSSLBlock[] = L"NotifyUserOfSSLBlock";
inline constexpr wchar_t kTagLogHttpPOSTData[] = L"LogHttpPOSTData";
inline constexpr wchar_t kTagShowToast[] = L"ShowToast";
inline constexpr wchar_t kTagClientLogin[] = L"ClientLogin";

// The results of ProcessClientResponse.
inline constexpr std::int32_t kClientResponseAllow = 0;
inline constexpr std::int32_t kClientResponseBlock = 5;
inline constexpr std::int32_t kClientResponseNotASiteCheck = 6;

class CMyClientInterface : public CClientInterface {
 public:
  // The client of `userSid` on its listener pipe, or, with `transport`, an
  // in-process client answering through it (see CClientInterface).
  explicit CMyClientInterface(std::wstring_view userSid, std::shared_ptr<IClientTransport> transport = nullptr);
  ~CMyClientInterface() override;

  // The end of ShouldBlockSite: the verdict, and on a block the client's
  // reason ("cat&cat=3,", ...), or "nosapp"/"norapp" when the client did not
  // answer; empty for an allowed site.
  using SiteVerdictCallback = std::function<void(bool block, std::string reason)>;
  // Whether the site at `url` (ANSI) is to be blocked for the connection,
  // asked from `from`: `done` (called as a SiteVerdictCallback) runs
  // exactly once, when the answer is read, on the thread QueryClient says.
  // A caller that waits for it does so through WaitForAnswer
  // (answer_wait.h). Every page a user opens asks it: a `done` of a few
  // bytes (a loop's decision) is carried inside the question's own
  // callback, with no allocation of its own.
  template <typename Done>
  void ShouldBlockSite(LONGLONG connectionId, std::string_view url, AskedFrom from, Done done) {
    // Every line of this question is written or none: the logging level is
    // read once, not once a line.
    std::shared_ptr<CCoreDebugLog> log = SiteQuestionLog();
    CCoreDebugLog* const written = log.get();
    // Without a log, the callback holds `done` alone: no share of the log
    // to make it too large to be kept in place.
    if (log) {
      AskSiteQuestion(connectionId, url, from, written,
                      [log = std::move(log), done = std::move(done)](ClientAnswerResult result,
                                                                     std::string answer) mutable {
                        GiveSiteVerdict(done, result, answer, log.get());
                      });
    } else {
      AskSiteQuestion(connectionId, url, from, nullptr,
                      [done = std::move(done)](ClientAnswerResult result, std::string answer) mutable {
                        GiveSiteVerdict(done, result, answer, nullptr);
                      });
    }
  }
  // Whether the program `exeFileName` may not use the connection to `port`,
  // asked from `from`: `done` runs exactly once with the verdict, on the
  // thread QueryClient says. A caller that waits for it does so
  // through WaitForAnswer (answer_wait.h).
  void ShouldBlockApplication(LONGLONG connectionId, std::uint16_t port, std::wstring_view exeFileName,
                              AskedFrom from, std::function<void(bool block)> done);
  // Tells the client that the program ran; the answer is not read, and
  // not waited for.
  void ReportApplication(std::wstring_view exeFileName, std::wstring_view fullPath, std::uint16_t port);
  // ReportApplication and ShouldBlockApplication at one moment, asked from
  // `from`: a new connection's two questions, written together
  // (ClientQuestions::Together).
  void ReportAndAskApplication(LONGLONG connectionId, std::uint16_t port, std::wstring_view exeFileName,
                               std::wstring_view fullPath, AskedFrom from, std::function<void(bool block)> done);
  // Whether SSL sites are to be categorised; true unless the client says no.
  bool ShouldCategorizeSSL();
  // Asks the client to show the SSL-block notice; returns the queued record.
  PipeClientQueryPtr NotifyUserOfSSLBlock(LONGLONG connectionId);
  // Hands the client a record of posted private data (queued, not waited).
  void LogHttpPOSTData(LONGLONG connectionId, std::wstring_view url, std::wstring_view first,
                       std::wstring_view second);
  // Hands the client data of a watched protocol. True when answered; when the
  // client asks for more ("PX:req ..."), `records` (ANSI) receives the text
  // after "PX:req ".
  bool SendMonitorData(LONGLONG connectionId, bool inbound, std::int32_t protocolType,
                       std::span<const std::uint8_t> data, std::string& records);
  bool ShouldMonitorProtocol(std::int32_t watchRuleId);
  bool ShouldBlockProtocol(std::int32_t packetRuleId);
  // "PX:" + `listName` ("packetrules", "packetwatch"); on an answer `list`
  // (ANSI) receives the whole answer.
  bool FetchList(std::string_view listName, std::string& list);
  // Tells the client that `word` was found in `text`; the answer is not
  // read, and not waited for.
  void LogBadWord(std::wstring_view text, std::wstring_view word);
  bool IsEmailFilteringOn();
  // The mail questions block on the client's "Y". Without an answer they do
  // not block, unless `unansweredBlocks`: then only the client's "N" lets
  // the mail through (for an asker whose road to the client the user can
  // steer, where a missing answer may be hers).
  bool ShouldBlockEmailAddress(bool incoming, std::wstring_view address, bool unansweredBlocks = false);
  bool ShouldBlockEmailAccount(std::wstring_view account, bool unansweredBlocks = false);
  // Asks the client to log the user in; false at once while the client shows
  // its login window.
  bool ClientLogin();
  // The same, queued for a connection and not waited for.
  void ClientLogin(LONGLONG connectionId);
  // Passes credentials to the client; on an answer `status` (ANSI) receives
  // the first three characters of the client's login status text.
  bool MetroLogin(std::string_view user, std::string_view password, std::string_view flag, std::string& status);
  bool SupportsMetroMode();
  bool IsInMetroMode();
  // Asks the client to show its notice (queued, not waited).
  void ShowToast(LONGLONG connectionId);
  // Asks the client's state and keeps it; returns the kept state.
  std::int32_t GetClientState();
  // Whether the user logs in by hand; asked once per client state.
  bool DoesUserNeedToLoginManually();

  // For a record kept for a connection: whether an answer could be looked
  // at; `code` receives 1 (not reached), 2 (no answer) or
  // ProcessClientResponse's result, `reason` the block reason. Clears the
  // record's keep flag.
  bool CheckForClientResponse(const PipeClientQueryPtr& query, std::int32_t& code, std::string& reason);
  // kClientResponseBlock or kClientResponseAllow for a site check's answer;
  // kClientResponseNotASiteCheck for any other record.
  std::int32_t ProcessClientResponse(const PipeClientQueryPtr& query, std::string& reason);

  // As CClientInterface's; a change to ClientState_LoggedOut also runs the
  // logged-out handler.
  void SetClientState(std::int32_t state) override;

  // What runs when a user's client reports that the user logged out: the
  // firewall plug-in sets it while it exists (the exempted connections are
  // then decided anew). Process-wide; an empty function clears it.
  static void SetLoggedOutHandler(std::function<void()> handler);

 private:
  // The log the site question writes to: null unless the core's logging
  // level is set.
  static std::shared_ptr<CCoreDebugLog> SiteQuestionLog();
  // Puts the site question, logging the asking to `log` unless it is null;
  // `done` gets the client's answer as it came.
  void AskSiteQuestion(LONGLONG connectionId, std::string_view url, AskedFrom from, CCoreDebugLog* log,
                       ClientAnswerBytesCallback done);
  // The site question's verdict on its outcome, with its fall-backs and the
  // reason in `reason`; the reading is logged to `log` unless it is null.
  static bool ReadSiteAnswer(ClientAnswerResult result, std::string_view answerUtf16Le, std::string& reason,
                             CCoreDebugLog* log);
  // Reads the site question's answer and gives its verdict to `done`.
  template <typename Done>
  static void GiveSiteVerdict(Done& done, ClientAnswerResult result, std::string_view answerUtf16Le,
                              CCoreDebugLog* log) {
    std::string reason;
    const bool block = ReadSiteAnswer(result, answerUtf16Le, reason, log);
    done(block, std::move(reason));
  }
};

// Reads a site check's answer (ANSI): an empty answer blocks and leaves
// `reason` alone; an answer that does not begin with 'Y' allows; a 'Y'
// blocks with `reason` := the text from position 2 up to the first '#' (or
// the end).
bool ParseBlockSiteReply(std::string_view answer, std::string& reason);

}  // namespace core::service
