// What the extended commands ("PX:") need from the rest of the client: the
// disablement state, the session's questions and orders, the application's
// login state and windows, and the few settings the commands read. A seam:
// the session and the application in the program (session_extended.cpp), a
// recording fake in tests.
//
// Every operation returns at once except where said: window requests are
// posted to the user-interface thread, and the session operations take the
// session lock themselves, so a caller never holds it across one of these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/settings/search_terms.h"
#include "client/settings/session_hooks.h"
#include "client/usagelog/usage_record.h"

namespace client::requests {

// The application's client states that the login commands look at.
inline constexpr int kClientStateLoginWindow = 65539;
inline constexpr int kClientStateLoggedIn = 65540;

// String resources of the notes.
inline constexpr int kSslBlockNoteText = 600;  // formatted with the short product name
inline constexpr int kToastNoteText = 775;     // formatted with the product name

// The safe-search switch and the criteria of the current profile, taken
// together (one look under the session lock).
struct SearchTermsView {
  bool safeSearchOn = false;
  std::vector<settings::SearchTermCriterion> criteria;
};

class ExtendedServices {
 public:
  virtual ~ExtendedServices() = default;

  // True while filtering is disabled: every command then answers "PX:ok".
  virtual bool IsFilteringDisabled() = 0;

  // --- The session (neutral answers while nobody is logged in) ---
  virtual std::wstring GetUserName() = 0;  // "*" for nobody
  virtual bool IsLogViewAllowed() = 0;
  virtual bool ShouldCategorizeSSL() = 0;
  virtual bool IsSaveLoginOn() = 0;
  virtual bool IsPopupBlockerOn() = 0;
  virtual bool IsBadWord(const std::wstring& word) = 0;
  virtual std::wstring GetEmailClientList() = 0;
  virtual std::wstring GetBadWordList() = 0;
  virtual std::wstring GetPrivacyDataList() = 0;
  virtual std::wstring GetPacketRules() = 0;
  virtual std::wstring GetPacketWatchList() = 0;
  virtual SearchTermsView GetSearchTerms() = 0;
  // Override orders; false when nobody is logged in or the service refuses.
  virtual bool AddBlockSite(const std::wstring& site, bool global) = 0;
  virtual bool AddAllowSite(const std::wstring& site, const std::wstring& adminUser,
                            const std::wstring& adminPassword, bool global) = 0;
  virtual void Logout() = 0;
  // Logs out and forgets the remembered login.
  virtual void LogoutAndForget() = 0;
  virtual void CheckForUpdates() = 0;
  virtual std::uint32_t ClientClock() = 0;
  // Queues the record for the usage log before it returns.
  virtual void SubmitUsageLog(const usagelog::CUsageLogRequest& record) = 0;

  // --- Login ---
  // A logout or a cancelled login window marked the application logged out.
  virtual bool IsMarkedLoggedOut() = 0;
  virtual void ClearLastLoginAction() = 0;
  virtual bool IsLoggedIn() = 0;
  virtual void RequestLoginDialog() = 0;
  // Logs in on demand; waits for the login to end.
  virtual bool EnsureLoggedIn() = 0;
  virtual int GetClientState() = 0;
  // The login the metro login hands to the login window; empty texts clear it.
  virtual void SetPendingLogin(const std::wstring& user, const std::wstring& password, bool option) = 0;
  // Tells the main window (when there is one) to take the pending login, and
  // waits until it has.
  virtual void SendMetroLogin() = 0;
  // The "100" to "800" code of the last failed login; empty when none.
  virtual std::wstring GetLoginStatusText() = 0;

  // --- The desktop ---
  virtual bool SupportsMetroMode() = 0;
  virtual bool IsInMetroMode() = 0;
  virtual std::wstring GetProductName() = 0;
  virtual std::wstring GetShortProductName() = 0;
  // The string resource with its one "%s" filled.
  virtual std::wstring FormatStringResource(int id, const std::wstring& argument) = 0;
  // A note of 5000 ms with the balloon's information icon.
  virtual void ShowNote(const std::wstring& title, const std::wstring& text) = 0;
  virtual void HideAllWindows() = 0;
  virtual void ShowAdmin(bool autoLogin) = 0;
  virtual void ShowLogViewer() = 0;
  virtual void PickProgramToBlock() = 0;
  virtual void BlockKeyword() = 0;
  virtual void ShowTimeRemainingNote() = 0;
  virtual void ShowTimeExtend() = 0;

  // --- The administrator access code ---
  // True when `code` is the current access code while an administrator is
  // stored. Its secret is root's: the core makes the check.
  virtual bool IsAccessCodeRight(std::wstring_view code) = 0;
  virtual void LogStatus(const std::wstring& text) = 0;

  // --- List transfer and the encrypted-search check ---
  // True in socket-filter mode: lists travel in files.
  virtual bool UseListFiles() = 0;
  // The user's private folder for list files; empty when it cannot be made.
  virtual std::filesystem::path ListFileFolder() = 0;
  // "https://" and the host name that the server at `host` (port 443) names
  // in its certificate; empty when that cannot be read. The answer for an
  // address is kept (the host cache), so the server is asked once.
  virtual std::wstring ResolveCertificateUrl(const std::wstring& host) = 0;
  // The address of the search engine's no-SSL search host with ":443"
  // ("a.b.c.d:443"); empty when it cannot be resolved.
  virtual std::wstring ResolveSearchHostAddress() = 0;

  // --- Monitor data and watch requests, answered by the monitors ---
  // `command` is "PX:monitordata", "PX:defwatch" or "PX:sessionclose";
  // `argument` the text after the name and its blank.
  virtual std::wstring WatchCommand(std::wstring_view command, std::wstring_view argument) = 0;
};

}  // namespace client::requests
