#include "client/settings/user_session.h"

#include <algorithm>
#include <sstream>

#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/settings/admin_check_requests.h"
#include "client/server/update_manager.h"
#include "client/server/web_api_comms.h"
#include "client/settings/app_version.h"
#include "client/settings/data_file_check.h"
#include "client/settings/disablement.h"
#include "client/settings/session_hooks.h"
#include "client/settings/session_login.h"
#include "client/settings/session_time.h"
#include "client/settings/time_allowance.h"
#include "client/settings/user_filter_settings.h"
#include "common/fieldtext/prefs_text.h"
#include "common/md5/md5_checksum.h"
#include "common/text/compare.h"
#include "platform/pipe/held_answers.h"

namespace client::settings {
namespace {

std::recursive_mutex g_sessionLock;
std::shared_ptr<CUserSession> g_current;
std::atomic<bool> g_timersStarted{false};
std::atomic<bool> g_endOfLife{false};
std::atomic<std::int32_t> g_accountingInterval{300};
std::atomic<bool> g_noticeSwitch{true};
std::atomic<bool> g_killSwitch{true};


constexpr const wchar_t* kUpdatesKey = L"Software\\Brackwater\\Updates";
// The edition code written for an install that came with a package id.
constexpr const wchar_t* kEditionCode = L"KSP";

void WriteSettingString(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  server::WriteRegString(HKEY_LOCAL_MACHINE, key, name, value, GetSettingsRegistryHandler());
}

void WriteSettingDword(const wchar_t* name, DWORD value) {
  server::WriteRegDword(HKEY_LOCAL_MACHINE, server::kSettingsKey, name, value, GetSettingsRegistryHandler());
}

}  // namespace

CUserSession::CUserSession(std::wstring user, std::wstring password, bool saveLogin, const std::wstring* reply)
    : m_user(std::move(user)), m_password(std::move(password)), m_saveLogin(saveLogin) {
  if (reply) {
    HookSetLoggedOutMark(false);
    HookSetClientState(true);
    // The remember choice of this session is the application's from now
    // on: the tray offers "log out and forget me" by it.
    HookSetSaveLoginFlag(m_saveLogin);
    ReadReply(*reply);
  }
  m_valid = true;
  // The repeating checks start with the first session and run until exit;
  // they count as started only when they really started.
  if (!g_timersStarted && HookStartSessionTimers()) g_timersStarted = true;
}

bool CUserSession::UseNextAgencyBackup() {
  if (m_agencyBackups.empty()) return false;
  m_agencyServer = m_agencyBackups.front();
  m_agencyBackups.pop_front();
  return true;
}

void CUserSession::ReadReply(const std::wstring& replyText) {
  HookSyncClientClock();
  m_time.loginClock = m_time.accountingClock = HookClientClock();
  m_activityClock = m_time.loginClock;
  common::fieldtext::PrefsText reply;
  reply.Assign(replyText);
  SetUserFilterSettings(reply);

  const std::wstring loginMessage = reply.GetString(L"|loginmessage|");
  m_popupBlocker = reply.GetBool(L"|popupblocker|");
  m_killOnLogout = reply.GetBool(L"|killinetonlogout|");
  m_categorizeSsl = reply.GetBool(L"|categorizessl|");
  m_agencyServer = reply.GetString(L"|agencyserver|");
  m_agencyPort = reply.GetInt(L"|agencyport|");
  {
    std::wistringstream backups(reply.GetString(L"|agencybackup|"));
    for (std::wstring backup; backups >> backup;) m_agencyBackups.push_back(backup);
  }
  m_youTubeRule = reply.GetString(L"|filteryoutuberacy|");
  m_logViewAllow = reply.GetBool(L"|logviewallow|");
  m_culture = reply.GetString(L"|culture|");
  g_endOfLife = reply.GetBool(L"|showeolnotification|");
  m_eolUrl = reply.GetString(L"|eolurl|");
  WriteSettingDword(L"EOL", g_endOfLife ? 1 : 0);
  const std::wstring frequency = reply.GetString(L"|emailreportfrequency|");
  m_reportFrequency = common::text::EqualsNoCase(frequency, L"D") ? 1 : common::text::EqualsNoCase(frequency, L"W") ? 2 : 0;
  m_upgradeUrl = reply.GetString(L"|appverurl|");
  m_latestVersion = reply.GetString(L"|appver|");
  WriteSettingString(kUpdatesKey, L"LatestAppVer", m_latestVersion);
  if (server::IUpdateRoadHost* host = HookUpdateRoadHost()) {
    m_updateManager = std::make_unique<server::CUpdateManager>(*host, m_latestVersion);
    m_updateManager->ProcessUpdateOffer(reply.GetString(L"|appdownloadurl|"), reply.GetString(L"|appdownloadmd5|"),
                                        reply.GetInt(L"|appdownloadretries|"));
  }

  m_packageId = reply.GetInt(L"|pliant_pkg_id|");
  if (m_packageId != 0 && static_cast<DWORD>(m_packageId) != server::GetPliantPkgID()) {
    WriteSettingDword(L"PliantPkgID", static_cast<DWORD>(m_packageId));
    server::ResetPliantPkgID();
  }
  if (static_cast<std::int32_t>(server::GetPliantPkgID()) > 0 && server::GetBrand().empty()) {
    WriteSettingString(server::kSettingsKey, L"Brand", kEditionCode);
    server::ResetBrand();
  }

  const std::int32_t bank = reply.GetInt(L"|timebank|");
  m_time.timeBank = bank < 0 ? kNoTimeLimit : std::min(static_cast<std::uint32_t>(bank), kNoTimeLimit);
  const std::int32_t expire = reply.GetInt(L"|tcexpire|");
  m_time.timeLimit = TimeLimitFromMinutes(expire);
  if (HasTimeLimit() && g_noticeSwitch) HookShowTimeRemaining(GetRemainingSeconds());
  g_accountingInterval = reply.GetInt(L"|tcpingdelay|");

  m_adminUser = reply.GetString(L"|adminuser|");
  // An installation with the support install code for this administrator
  // keeps the parent's credentials off this computer.
  if (!SupportSwitches().IsSupportInstallCode(m_adminUser)) {
    // The parent's password is checked against a digest the core makes from
    // this one; without a digest in the reply the stored one stays, rather
    // than one of an empty password. The core writes both values: they are
    // root's, so no member can name itself the parent.
    const std::wstring adminDigest = reply.GetString(L"|adminpass|");
    if (!m_adminUser.empty() || !adminDigest.empty()) StoreAdministrator(m_adminUser, adminDigest);
  }

  if (!loginMessage.empty()) HookShowNote(server::GetProductName(nullptr), loginMessage);
  ResetDefaultFilterSettings();
  if (g_endOfLife) HookShowEndOfLifeNotice(m_eolUrl);
  HookSummaryReportSettings(m_user, m_password, m_reportFrequency);
  if (!m_culture.empty()) WriteSettingString(server::kSettingsKey, L"Culture", m_culture);
}

CUserSession::~CUserSession() {
  m_valid = false;
  EnterSessionLock();
  AccountTimeUsage();
  LeaveSessionLock();
  if (m_killOnLogout && g_killSwitch) HookKillConnections();
  m_updateManager.reset();
  // A session built while filtering was off never said it logged in.
  if (m_time.loginClock != 0) HookSetClientState(false);
}

std::uint32_t CUserSession::UnaccountedSeconds() const { return HookClientClock() - m_time.accountingClock; }

void CUserSession::SetLatestVersion(std::wstring version, std::wstring upgradeUrl) {
  m_latestVersion = std::move(version);
  m_upgradeUrl = std::move(upgradeUrl);
}

void CUserSession::CheckTimeLimit() {
  const TimeCheck check =
      client::settings::CheckTimeLimit(m_time, HookClientClock(), static_cast<std::uint32_t>(g_accountingInterval));
  if (check.logoutNote != 0) {
    Session_Logout();
    HookShowNote(server::GetProductName(nullptr), TimeNoteText(check.logoutNote));
    return;
  }
  if (check.warningSeconds != 0) HookShowTimeRemaining(static_cast<std::uint32_t>(check.warningSeconds));
  if (check.account) AccountTimeUsage();
}

std::uint32_t CUserSession::GetRemainingSeconds() const { return RemainingSeconds(m_time, HookClientClock()); }

bool CUserSession::HasTimeLimit() const { return GetRemainingSeconds() < kNoTimeLimit; }

bool CUserSession::HasTimeBank() const { return m_time.timeBank < kNoTimeLimit; }

void CUserSession::SetTimeBankSeconds(std::uint32_t seconds) {
  client::settings::SetTimeBankSeconds(m_time, HookClientClock(), seconds);
  if (m_valid) CheckTimeLimit();
}

void CUserSession::ResetTimeWarnings() { m_time.firstWarningShown = m_time.secondWarningShown = false; }

void CUserSession::AccountTimeUsage() {
  const std::uint32_t now = HookClientClock();
  const std::uint32_t elapsed = now - m_time.accountingClock;
  m_time.accountingClock = now;
  // Queued only: whoever ends the lock's hold reports it (a check, a
  // logout), so the web service is never asked under the lock.
  if (HasTimeBank()) QueueTimeUsage(m_user, static_cast<std::int32_t>(elapsed));
}

bool CUserSession::IsAdminUser() const { return common::text::EqualsNoCase(m_user, m_adminUser); }

void CUserSession::MarkActivity() { m_activityClock = HookClientClock(); }

bool IsEndOfLifeFlagSet() { return g_endOfLife; }
std::int32_t GetAccountingIntervalSeconds() { return g_accountingInterval; }
bool AreSessionTimersStarted() { return g_timersStarted; }

void SetSessionNoticeAndKillSwitches(bool on) {
  g_noticeSwitch = on;
  g_killSwitch = on;
}

void EnterSessionLock() {
  if (g_sessionLock.try_lock()) return;
  // Its holder may be a login or a refresh: an answer held for this
  // question's does not wait for it.
  platform::pipe::SendHeldAnswers();
  g_sessionLock.lock();
}
void LeaveSessionLock() { g_sessionLock.unlock(); }

std::shared_ptr<CUserSession> SessionLock::Acquire() {
  if (!m_held) {
    EnterSessionLock();
    m_held = true;
  }
  std::shared_ptr<CUserSession> session = Session_Get();
  if (!session) Release();
  return session;
}

void SessionLock::Release() {
  if (!m_held) return;
  m_held = false;
  LeaveSessionLock();
}

bool Session_Exists() {
  std::lock_guard<std::recursive_mutex> hold(g_sessionLock);
  return g_current != nullptr;
}

bool Session_IsValid() {
  std::lock_guard<std::recursive_mutex> hold(g_sessionLock);
  return g_current && g_current->IsValid();
}

std::shared_ptr<CUserSession> Session_Get() {
  std::lock_guard<std::recursive_mutex> hold(g_sessionLock);
  return g_current && g_current->IsValid() ? g_current : nullptr;
}

void Session_Destroy() {
  std::shared_ptr<CUserSession> ending;
  {
    std::lock_guard<std::recursive_mutex> hold(g_sessionLock);
    ending.swap(g_current);
  }
  // The last reference ends the session; a caller still holding one keeps
  // its object until it lets go.
}

void Session_CheckForUpdates() {
  server::IUpdateRoadHost* host = HookUpdateRoadHost();
  std::wstring user;
  std::wstring password;
  {
    SessionLock lock;
    const auto session = lock.Acquire();
    if (!session || host == nullptr) return;
    user = session->GetUserName();
    password = session->GetPassword();
  }
  std::wstring reply;
  if (server::CWebAPIComms().CheckVersion(user, password, reply, IsAppTestingMode()) != server::WAPI_Success) return;
  common::fieldtext::PrefsText fields;
  fields.Assign(reply);
  const std::wstring version = fields.GetString(L"|appver|");
  {
    SessionLock lock;
    if (const auto session = lock.Acquire()) session->SetLatestVersion(version, fields.GetString(L"|appverurl|"));
  }
  server::CUpdateManager(*host, version).CheckForUpgrade(true);
}

bool Session_Install(std::shared_ptr<CUserSession> session) {
  std::lock_guard<std::recursive_mutex> hold(g_sessionLock);
  if (g_current) return false;
  g_current = std::move(session);
  return true;
}

}  // namespace client::settings
