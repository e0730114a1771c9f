// IClientQuestions: what a user's filter (and the features built on it) asks
// the user's client program, one operation per question, with the meaning
// and the no-answer fall-back of CMyClientInterface's operation of the same
// name (core/service/client/my_client_interface.h).
//
// The filter talks to this interface rather than to the pipe client itself,
// so that a decision can be tested, replayed or measured with an in-process
// client (CScriptedClientQuestions) and runs against the real pipe
// (CPipeClientQuestions) in the service.
//
// Threads: the engine's callback threads, the request pipe's thread and the
// mail proxy's threads call at once for one user; implementations are safe
// for that.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/service/client/client_query.h"
#include "core/service/client/client_state.h"
#include "platform/base/win_types.h"

namespace core::service {

class IClientQuestions : public IClientQuery {
 public:
  virtual ~IClientQuestions() = default;

  // ---- transport -----------------------------------------------------------
  // Starts carrying questions (the pipe client's worker). False when it
  // cannot be started.
  virtual bool Start() = 0;
  // Drops the questions still queued, cancels the one running and stops;
  // later questions get no answer. Safe to call more than once.
  virtual void Shutdown() = 0;

  // ---- what is kept about the client -----------------------------------------
  virtual std::int32_t CachedClientState() const = 0;
  // ClientState_Unknown for 0; the automatic-login answer is forgotten.
  virtual void SetClientState(std::int32_t state) = 0;
  // Asks "PX:getclientstate", keeps the answer, returns the kept state.
  virtual std::int32_t GetClientState() = 0;
  // "PX:queryautologin", asked once per client state.
  virtual bool DoesUserNeedToLoginManually() = 0;
  // A ClientKind: which of the suite's client programs is installed.
  virtual int GetClientKind() = 0;
  virtual void SetClientPath(std::wstring_view fullPath) = 0;

  // ---- questions of the connect, login and HTTP decisions -------------------
  // Block (with `reason`, ANSI) also when no answer came ("nosapp"/"norapp").
  virtual bool ShouldBlockSite(LONGLONG connectionId, std::string_view url, std::string& reason) = 0;
  // The same without waiting: `done` gets the verdict and the reason once,
  // on any thread, perhaps before this returns.
  virtual void ShouldBlockSiteNoWait(LONGLONG connectionId, std::string_view url,
                                     std::function<void(bool block, std::string reason)> done) = 0;
  // Block also when no answer came.
  virtual bool ShouldBlockApplication(LONGLONG connectionId, std::uint16_t port, std::wstring_view exeFileName) = 0;
  virtual void ReportApplication(std::wstring_view exeFileName, std::wstring_view fullPath, std::uint16_t port) = 0;
  // True unless the client says no.
  virtual bool ShouldCategorizeSSL() = 0;
  // Queued, not waited for.
  virtual void NotifyUserOfSSLBlock(LONGLONG connectionId) = 0;
  virtual bool IsEmailFilteringOn() = 0;
  // Waited; false at once while the client shows its login window.
  virtual bool ClientLogin() = 0;
  // Queued, not waited for.
  virtual void ClientLogin(LONGLONG connectionId) = 0;
  virtual bool MetroLogin(std::string_view user, std::string_view password, std::string_view flag,
                          std::string& status) = 0;
  virtual bool SupportsMetroMode() = 0;
  virtual bool IsInMetroMode() = 0;
  // Queued, not waited for.
  virtual void ShowToast(LONGLONG connectionId) = 0;
  // "PX:" + list name; on an answer `list` (ANSI) is the whole answer.
  virtual bool FetchList(std::string_view listName, std::string& list) = 0;

  // ---- questions of the packet-rule, keyword, POST and mail features --------
  virtual bool ShouldBlockProtocol(std::int32_t packetRuleId) = 0;
  virtual bool ShouldMonitorProtocol(std::int32_t watchRuleId) = 0;
  virtual bool SendMonitorData(LONGLONG connectionId, bool inbound, std::int32_t protocolType,
                               std::span<const std::uint8_t> data, std::string& records) = 0;
  virtual bool LogBadWord(std::wstring_view text, std::wstring_view word) = 0;
  virtual void LogHttpPOSTData(LONGLONG connectionId, std::wstring_view url, std::wstring_view first,
                               std::wstring_view second) = 0;
  virtual bool ShouldBlockEmailAddress(bool incoming, std::wstring_view address) = 0;
  virtual bool ShouldBlockEmailAccount(std::wstring_view account) = 0;
  // QueryClient (IClientQuery) carries the list fetches ("PX:fetchbadwords", ...).
};

}  // namespace core::service
