// The logged-in user's session, built from the web service's login reply,
// and the one current session of the process behind the session lock.
//
// The current session is held by a shared pointer: a holder of the lock gets
// its own reference, so a logout from inside a session call never frees the
// object in use. The lock is recursive; it also guards both filter-settings
// instances and the alert trackers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "client/settings/time_allowance.h"

namespace client::server {
class CUpdateManager;
}

namespace client::settings {

inline constexpr std::uint32_t kNoTimeLimit = kUnlimitedSeconds;

class CUserSession {
 public:
  // `reply`: the login reply's field text, or null when filtering is
  // disabled (the session then holds only the typed credentials and
  // defaults, and nothing is read, downloaded or written). With a reply the
  // user's filter settings are built from it and the default profile is
  // rebuilt after them. Callers hold the session lock.
  CUserSession(std::wstring user, std::wstring password, bool saveLogin, const std::wstring* reply);
  // Accounts the time since the last accounting (under the session lock),
  // cuts the user's connections when the account asks for it, drops the
  // update offer and tells the application that nobody is logged in.
  ~CUserSession();
  CUserSession(const CUserSession&) = delete;
  CUserSession& operator=(const CUserSession&) = delete;

  bool IsValid() const { return m_valid; }
  std::wstring GetUserName() const { return m_user; }
  std::wstring GetPassword() const { return m_password; }
  std::wstring GetAdminUser() const { return m_adminUser; }
  bool GetPopupBlocker() const { return m_popupBlocker; }
  bool GetCategorizeSSL() const { return m_categorizeSsl; }
  bool GetSaveLogin() const { return m_saveLogin; }
  bool GetLogViewAllow() const { return m_logViewAllow; }
  bool GetKillConnectionsOnLogout() const { return m_killOnLogout; }
  std::wstring GetFilterYouTubeRacy() const { return m_youTubeRule; }
  std::wstring GetCulture() const { return m_culture; }
  std::wstring GetUpgradeUrl() const { return m_upgradeUrl; }
  std::wstring GetLatestAppVersion() const { return m_latestVersion; }
  std::wstring GetEndOfLifeUrl() const { return m_eolUrl; }
  std::int32_t GetPackageId() const { return m_packageId; }
  int GetEmailReportFrequency() const { return m_reportFrequency; }
  std::uint32_t GetTimeLimit() const { return m_time.timeLimit; }
  std::uint32_t GetTimeBank() const { return m_time.timeBank; }
  std::uint64_t GetLoginClock() const { return m_time.loginClock; }
  std::uint64_t GetActivityClock() const { return m_activityClock; }
  bool IsAdminUser() const;
  void MarkActivity();
  // The categorisation server of the login reply; a backup replaces the
  // server (the port stays) and leaves the queue. Callers hold the lock.
  std::wstring GetAgencyServer() const { return m_agencyServer; }
  int GetAgencyPort() const { return m_agencyPort; }
  bool UseNextAgencyBackup();

  // The time allowance, on the client clock; callers hold the session lock.
  // One check of the limits: the warnings at 10 and 5 minutes, the logout
  // with its note when the bank or the limit is used up, the accounting
  // when its interval has passed.
  void CheckTimeLimit();
  std::uint32_t GetRemainingSeconds() const;
  bool HasTimeLimit() const;
  bool HasTimeBank() const;
  // `seconds` remain from now; checks the limits again.
  void SetTimeBankSeconds(std::uint32_t seconds);
  void ResetTimeWarnings();
  // Adds the time since the last accounting to the user's pending usage and
  // reports it when the user has a time bank.
  void AccountTimeUsage();
  // Seconds used since the last accounting.
  std::uint32_t UnaccountedSeconds() const;
  // The newest version and its page, as a version check answered them.
  void SetLatestVersion(std::wstring version, std::wstring upgradeUrl);

 private:
  void ReadReply(const std::wstring& reply);

  std::wstring m_user;
  std::wstring m_password;
  std::wstring m_adminUser;
  std::wstring m_upgradeUrl;
  std::wstring m_latestVersion;
  SessionTime m_time;
  std::atomic<std::uint64_t> m_activityClock{0};
  std::atomic<bool> m_valid{false};
  bool m_popupBlocker = true;
  std::wstring m_culture;
  bool m_killOnLogout = false;
  bool m_categorizeSsl = false;
  std::wstring m_youTubeRule = L"N";
  bool m_saveLogin = false;
  bool m_logViewAllow = false;
  std::int32_t m_packageId = 0;
  std::wstring m_eolUrl;
  int m_reportFrequency = 0;
  std::wstring m_agencyServer;
  int m_agencyPort = 0;
  std::deque<std::wstring> m_agencyBackups;
  std::unique_ptr<server::CUpdateManager> m_updateManager;
};

// Process-wide state of the last login reply.
bool IsEndOfLifeFlagSet();
std::int32_t GetAccountingIntervalSeconds();
bool AreSessionTimersStarted();
// While an automatic re-login replaces the session, the new session shows no
// time-remaining note and the ending one cuts no connections.
void SetSessionNoticeAndKillSwitches(bool on);

void EnterSessionLock();
void LeaveSessionLock();

// A scoped holder of the session lock, not yet held.
class SessionLock {
 public:
  SessionLock() = default;
  ~SessionLock() { Release(); }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  // Enters the lock and returns the valid current session; when there is
  // none, leaves the lock again at once and returns null.
  std::shared_ptr<CUserSession> Acquire();
  void Release();

 private:
  bool m_held = false;
};

bool Session_Exists();
bool Session_IsValid();
std::shared_ptr<CUserSession> Session_Get();
void Session_Destroy();
// Makes `session` the current one; false (and nothing changes) while one
// exists. Callers hold the session lock.
bool Session_Install(std::shared_ptr<CUserSession> session);
// The member's version check: asks the web service for the newest version
// (no session lock held meanwhile) and offers it when it is newer, or says
// that the client is current.
void Session_CheckForUpdates();

}  // namespace client::settings
