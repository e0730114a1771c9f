#include "core/service/session/session_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/text/conversions.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/client/client_state.h"
#include "core/service/filter/filter_seams.h"
#include "common/requestport/request_port_table.h"
#include "core/service/mail/filter_mail_proxy.h"
#include "core/service/mail/provider_mail_proxy.h"
#include "core/service/session/member_record.h"
#include "core/service/session/provider_mode.h"
#include "core/service/session/session_accounts.h"
#include "platform/base/thread_own_reference.h"
#include "platform/filestore/data_folder_layout.h"
#include "platform/folders/known_folders.h"
#include "platform/process/account.h"
#include "platform/registry/winreg.h"
#include "platform/session/service_accounts.h"
#include "platform/text/codec.h"

namespace core::service {
namespace {

std::mutex g_instanceLock;
std::shared_ptr<CSessionManager> g_instance;
// Replaced with g_instance, under g_instanceLock.
std::atomic<std::uint64_t> g_instanceSerial{1};

// The manager as this thread last took it, at `serial`: every connection
// asks for it, and a thread that holds the one in force takes no lock and
// writes no shared count (platform::ThreadOwnReference). A dropped manager
// lives on in a thread's copy until that thread asks again or ends; it is
// closed by then, and its destruction writes no log line.
struct ThreadInstance {
  std::uint64_t serial = 0;
  std::shared_ptr<CSessionManager> manager;
};
thread_local ThreadInstance t_instance;

std::atomic<std::uint64_t> g_nextFiltersSerial{1};

// A thread's copy of a manager's sessions with a filter by SID, in SID
// order, as they were at `serial`.
struct ThreadFilters {
  std::uint64_t serial = 0;
  std::vector<std::pair<std::wstring, CWindowsSession*>> bySid;
};
thread_local ThreadFilters t_filters;

void LogError(std::wstring_view text, DWORD code);

// The service's filters reach the firewall plug-in's connection list
// whenever it runs, also when they were made before it started, and relay
// their user's mail through a proxy of their own. The member's own folder in
// the data folder, where her client keeps her lists, is made before her
// client can start: only root makes it.
std::unique_ptr<CFilter> MakeServiceFilter(std::wstring_view userSid) {
  if (const auto uid = UidOfUserSid(userSid);
      uid && !platform::filestore::EnsureMemberFolder(platform::folders::DataFolder(), *uid)) {
    LogError(L"CSessionManager - the member's own folder in the data folder could not be made", ERROR_ACCESS_DENIED);
  }
  FilterParts parts;
  parts.connections = FirewallConnectionControl();
  parts.mailProxy = std::make_unique<mail::CFilterMailProxy>();
  return std::make_unique<CFilter>(userSid, std::move(parts));
}

void LogStatus(std::wstring_view text) {
  if (auto log = CCoreDebugLog::Current()) log->LogStatus(text);
}

void LogStatusDetail(std::wstring_view text, std::wstring_view detail) {
  if (auto log = CCoreDebugLog::Current()) log->LogStatusDetail(text, detail);
}

void LogError(std::wstring_view text, DWORD code) {
  if (auto log = CCoreDebugLog::Current()) log->LogError(text, code);
}

// "<computer>\<user name>"; the name the session was listed with when the
// uid has no account here, else the uid itself.
std::wstring AccountOfLogon(const platform::session::LogonSession& session) {
  std::string user;
  std::string domain;
  if (!platform::process::LookupLocalAccount(session.uid, &user, &domain)) {
    domain = platform::process::ComputerName();
    user = session.user.empty() ? std::to_string(session.uid) : session.user;
  }
  return platform::text::Utf8ToWide(domain) + L"\\" + platform::text::Utf8ToWide(user);
}

// A person's interactive logon: the logons that get a filter.
bool IsPersonsLogon(const platform::session::LogonSession& session) {
  return session.interactive && !platform::session::IsServiceAccountUid(session.uid);
}

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- the process-wide manager ----------------------------------------------------

std::shared_ptr<CSessionManager> CSessionManager::Create() {
  std::lock_guard guard(g_instanceLock);
  if (!g_instance) {
    try {
      g_instance = std::make_shared<CSessionManager>();
      g_instanceSerial.fetch_add(1, std::memory_order_release);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return g_instance;
}

std::shared_ptr<CSessionManager> CSessionManager::Current() {
  ThreadInstance& kept = t_instance;
  if (kept.serial == g_instanceSerial.load(std::memory_order_acquire)) return kept.manager;
  std::lock_guard guard(g_instanceLock);
  kept.manager = platform::ThreadOwnReference(g_instance);
  kept.serial = g_instanceSerial.load(std::memory_order_relaxed);
  return kept.manager;
}

void CSessionManager::DestroyInstance() {
  std::shared_ptr<CSessionManager> dropped;
  {
    std::lock_guard guard(g_instanceLock);
    dropped = std::move(g_instance);
    g_instanceSerial.fetch_add(1, std::memory_order_release);
  }
  // A holder (a logon being handled) finds it closed and makes nothing.
  if (dropped) dropped->DestroyAllSessions();
}

CSessionManager::CSessionManager() : CSessionManager(MakeServiceFilter) {}

CSessionManager::CSessionManager(FilterFactory makeFilter)
    : m_makeFilter(makeFilter ? std::move(makeFilter) : FilterFactory(MakeServiceFilter)),
      m_filtersSerial(g_nextFiltersSerial.fetch_add(1)),
      m_providerMode(ReadProviderMode()) {}

CSessionManager::~CSessionManager() {
  // Without log lines: a manager left to the process's exit may go after
  // the debug log has.
  m_filters.clear();
  m_sessions.clear();
  m_providerMail.clear();
}

// ---- logons ---------------------------------------------------------------------

void CSessionManager::EnumerateLogonSessions() {
  if (IsClosed()) return;
  std::lock_guard listing(m_listingLock);
  std::vector<platform::session::LogonSession> sessions;
  const DWORD status = platform::session::ListLogonSessions(&sessions);
  if (status != ERROR_SUCCESS) {
    LogError(L"Unable to retrieve Windows session information", status);
    return;
  }
  for (const auto& session : sessions) CreateSession(session);
}

void CSessionManager::OnSessionChange(DWORD sessionId, bool logon) {
  if (IsCoreLogLevelSet()) {
    LogStatus(L"Windows Session Changing. SessionID=" + std::to_wstring(sessionId) +
              (logon ? L" Logging ON" : L" Logging OFF"));
  }
  // A logoff leaves the user's session and filter running (sessions live
  // until the service stops); only who is logged on changes.
  if (logon) {
    EnumerateLogonSessions();
  } else {
    MarkLogoffs();
  }
}

void CSessionManager::MarkLogoffs() {
  if (IsClosed()) return;
  std::lock_guard listing(m_listingLock);
  std::vector<platform::session::LogonSession> sessions;
  if (platform::session::ListLogonSessions(&sessions) != ERROR_SUCCESS) return;
  std::set<std::uint32_t> loggedOn;
  for (const auto& session : sessions) {
    if (IsPersonsLogon(session)) loggedOn.insert(session.uid);
  }
  std::lock_guard guard(m_lock);
  for (const auto& [sid, session] : m_sessions) {
    const auto uid = UidOfUserSid(sid);
    if (!session->LoggedOn() || !uid || loggedOn.count(*uid) != 0) continue;
    session->SetLoggedOn(false);
    LogStatusDetail(L"No logon session left", session->Description());
  }
}

bool CSessionManager::RefreshLogons() {
  const std::int64_t now = SteadyMs();
  const std::int64_t last = m_lastRefreshMs.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kLogonRefreshInterval.count()) return false;
  std::unique_lock listing(m_listingLock, std::try_to_lock);
  if (!listing.owns_lock() || IsClosed()) return false;
  // Another thread may have listed while this one came for the lock.
  if (m_lastRefreshMs.load(std::memory_order_relaxed) != last) return false;
  m_lastRefreshMs.store(now, std::memory_order_relaxed);
  std::vector<platform::session::LogonSession> sessions;
  if (platform::session::ListLogonSessions(&sessions) != ERROR_SUCCESS) return false;
  for (const auto& session : sessions) {
    if (!IsPersonsLogon(session)) continue;
    // Those already logged on here would only write "Not creating" lines.
    const CWindowsSession* known = FindSession(UserSidOfUid(session.uid));
    if (known == nullptr || !known->LoggedOn()) CreateSession(session);
  }
  return true;
}

void CSessionManager::CreateSession(const platform::session::LogonSession& session) {
  const std::wstring account = AccountOfLogon(session);
  const std::wstring sid = UserSidOfUid(session.uid);
  const DWORD logonType = IsPersonsLogon(session) ? LogonType_Interactive : LogonType_Service;
  LogStatus(L"CSessionManager::CreateSession - Username=" + account + L", SessionID=" +
            std::to_wstring(session.number) + L", UserSID=" + sid);
  CreateWindowsSession(account, sid, session.number, logonType);
}

CWindowsSession* CSessionManager::CreateWindowsSession(std::wstring_view accountName, std::wstring_view userSid,
                                                       DWORD sessionId, DWORD logonType) {
  // Root and the system's accounts never get a filter, whatever logon they
  // come with (the inspector asks with an interactive logon for every user
  // it meets).
  const bool interactive = logonType == LogonType_Interactive && IsFilteredUserSid(userSid);
  // A person's interactive logon makes her a member unless the parent's
  // choice is recorded already; nothing the core meets on a connection does.
  if (interactive && !IsClosed()) RecordMemberAtLogon(userSid);
  std::lock_guard guard(m_lock);
  // After the stop nothing would ever destroy a new filter and its client.
  if (m_closed) return nullptr;
  if (const auto found = m_sessions.find(userSid); found != m_sessions.end()) {
    CWindowsSession* session = found->second.get();
    // A person whose first session seen was a background one (a cron job, a
    // lingering user manager) would otherwise stay unfiltered at the desk.
    if (interactive && session->Filter() == nullptr) {
      auto filter = MakeFilterLocked(userSid);
      if (!filter) return session;
      CFilter* raw = filter.get();
      session->AttachFilter(std::move(filter));
      m_filters.emplace(std::wstring(userSid), raw);
      FiltersChangedLocked();
      LogStatusDetail(L"Creating Interactive Session", session->Description());
      return session;
    }
    if (interactive && session->Filter() != nullptr) session->SetLoggedOn(true);
    LogStatusDetail(L"Not creating Windows session again", session->Description());
    return session;
  }

  std::unique_ptr<CWindowsSession> created;
  if (interactive) {
    auto filter = MakeFilterLocked(userSid);
    if (!filter) return nullptr;
    CFilter* raw = filter.get();
    created = std::make_unique<CWindowsSession>(sessionId, LogonType_Interactive, std::wstring(userSid),
                                                std::wstring(accountName), std::move(filter));
    m_filters.emplace(std::wstring(userSid), raw);
    FiltersChangedLocked();
  } else {
    const DWORD type = logonType == LogonType_Interactive ? LogonType_Service : logonType;
    created = std::make_unique<CWindowsSession>(sessionId, type, std::wstring(userSid), std::wstring(accountName),
                                                nullptr);
  }
  CWindowsSession* session = created.get();
  m_sessions.emplace(std::wstring(userSid), std::move(created));
  LogStatusDetail(interactive ? L"Creating Interactive Session" : L"Creating System Session", session->Description());
  return session;
}

std::unique_ptr<CFilter> CSessionManager::MakeFilterLocked(std::wstring_view userSid) {
  std::unique_ptr<CFilter> filter;
  try {
    filter = m_makeFilter(userSid);
  } catch (...) {
    filter.reset();
  }
  if (!filter) {
    LogError(L"Unable to create the filter", ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Without its client the filter still decides, by its no-answer rules.
  if (!filter->Client().Start()) LogError(L"Unable to start the client interface", ERROR_GEN_FAILURE);
  // In provider mode none of the member's traffic passes the core to ask her
  // client, and the socket filter of her programs talks only to the client
  // the core started: it is started now, as any question starts it. Her
  // programs send their mail to a proxy of hers, there from now on.
  if (ProviderModeOn()) {
    filter->Client().QueryClient(ClientQuestions({L"PX:getclientstate"}, [](ClientAnswerResult, std::string) {}),
                                 AskedFrom{});
    OpenProviderMailLocked(userSid);
  }
  if (!m_redirectUrl.empty()) filter->Answers().SetRedirectUrl(m_redirectUrl);
  if (m_disabledFeatures != 0) filter->SetFeatureFlags(m_disabledFeatures);
  if (!m_locale.empty()) filter->Answers().SetLocale(m_locale);
  if (!m_affId.empty()) filter->Answers().SetAffID(m_affId);
  return filter;
}

// ---- lookups ----------------------------------------------------------------------

CWindowsSession* CSessionManager::FindFilteredSession(std::wstring_view userSid) const {
  ThreadFilters& kept = t_filters;
  if (kept.serial != m_filtersSerial.load(std::memory_order_acquire)) {
    std::lock_guard guard(m_lock);
    kept.bySid.clear();
    for (const auto& [sid, session] : m_sessions) {
      if (session->Filter() != nullptr) kept.bySid.emplace_back(sid, session.get());
    }
    kept.serial = m_filtersSerial.load(std::memory_order_relaxed);
  }
  const auto found = std::lower_bound(kept.bySid.begin(), kept.bySid.end(), userSid,
                                      [](const auto& entry, std::wstring_view sid) { return entry.first < sid; });
  return found != kept.bySid.end() && found->first == userSid ? found->second : nullptr;
}

CFilter* CSessionManager::FindFilter(std::wstring_view userSid) const {
  const CWindowsSession* session = FindFilteredSession(userSid);
  return session != nullptr ? session->Filter() : nullptr;
}

CSessionManager::UserFilter CSessionManager::FindUserFilter(std::wstring_view userSid) const {
  const CWindowsSession* session = FindFilteredSession(userSid);
  if (session == nullptr) return {};
  return {session->Filter(), session->LoggedOn()};
}

bool CSessionManager::FilteringOn(CFilter& filter) {
  return filter.Client().StoredClientState() != ClientState_Disabled;
}

bool CSessionManager::RefusesWithoutLogon(std::wstring_view userSid, const UserFilter& user) const {
  if (user.loggedOn || !IsFilteredUserSid(userSid)) return false;
  if (user.filter != nullptr && !FilteringOn(*user.filter)) return false;
  switch (ReadMembership(userSid)) {
    case Membership::kMember: return true;
    case Membership::kUnfiltered: return false;
    case Membership::kNone: break;
  }
  // A filter is made only at a person's interactive logon, which records
  // her: without the record (it could not be written) she still counts.
  return user.filter != nullptr;
}

std::vector<std::wstring> CSessionManager::MembersWithoutLogon() const {
  std::vector<std::pair<std::wstring, CFilter*>> loggedOff;
  {
    std::lock_guard guard(m_lock);
    for (const auto& [sid, session] : m_sessions) {
      CFilter* filter = session->Filter();
      if (filter != nullptr && !session->LoggedOn()) loggedOff.emplace_back(sid, filter);
    }
  }
  // Filters live until the service stops; the records are read without the
  // lock.
  std::vector<std::wstring> members;
  for (auto& [sid, filter] : loggedOff) {
    if (RefusesWithoutLogon(sid, UserFilter{filter, false})) members.push_back(std::move(sid));
  }
  return members;
}

bool CSessionManager::UpdateClientState(std::wstring_view userSid, std::int32_t state) {
  CFilter* filter = FindFilter(userSid);
  if (filter == nullptr) return false;
  filter->Client().SetClientState(state);
  if (const Membership said = MembershipOfClientState(state); said != Membership::kNone && IsFilteredUserSid(userSid)) {
    if (ReadMembership(userSid) != said) {
      LogStatusDetail(said == Membership::kMember ? L"Recording a member whose client logged her in"
                                                  : L"Recording an account whose filtering her client turned off",
                      userSid);
      RecordMembership(userSid, said);
    }
  }
  return true;
}

void CSessionManager::FiltersChangedLocked() {
  m_filtersSerial.store(g_nextFiltersSerial.fetch_add(1), std::memory_order_release);
}

CWindowsSession* CSessionManager::FindSession(std::wstring_view userSid) const {
  std::lock_guard guard(m_lock);
  const auto found = m_sessions.find(userSid);
  return found == m_sessions.end() ? nullptr : found->second.get();
}

bool CSessionManager::IsUnknownUser(std::wstring_view userSid) const {
  std::lock_guard guard(m_lock);
  return m_sessions.find(userSid) == m_sessions.end();
}

std::size_t CSessionManager::SessionCount() const {
  std::lock_guard guard(m_lock);
  return m_sessions.size();
}

// ---- settings ---------------------------------------------------------------------

void CSessionManager::SetRedirectUrl(std::wstring_view url) {
  std::lock_guard guard(m_lock);
  m_redirectUrl = common::text::WideToAnsi(url);
  for (const auto& [sid, filter] : m_filters) filter->Answers().SetRedirectUrl(m_redirectUrl);
}

void CSessionManager::SetLocale(std::wstring_view locale) {
  std::lock_guard guard(m_lock);
  m_locale = common::text::WideToAnsi(locale);
  for (const auto& [sid, filter] : m_filters) filter->Answers().SetLocale(m_locale);
}

void CSessionManager::SetAffID(std::wstring_view affId) {
  std::lock_guard guard(m_lock);
  m_affId = common::text::WideToAnsi(affId);
  for (const auto& [sid, filter] : m_filters) filter->Answers().SetAffID(m_affId);
}

void CSessionManager::DisableFeatures(std::uint64_t flags) {
  std::lock_guard guard(m_lock);
  m_disabledFeatures = flags;
  for (const auto& [sid, filter] : m_filters) filter->SetFeatureFlags(m_disabledFeatures);
}

void CSessionManager::SetClientPath(std::wstring_view fullPath) {
  std::lock_guard guard(m_lock);
  for (const auto& [sid, filter] : m_filters) filter->Client().SetClientPath(fullPath);
}

std::string CSessionManager::RedirectUrl() const {
  std::lock_guard guard(m_lock);
  return m_redirectUrl;
}

std::string CSessionManager::Locale() const {
  std::lock_guard guard(m_lock);
  return m_locale;
}

std::string CSessionManager::AffID() const {
  std::lock_guard guard(m_lock);
  return m_affId;
}

std::uint64_t CSessionManager::DisabledFeatures() const {
  std::lock_guard guard(m_lock);
  return m_disabledFeatures;
}

// ---- provider mode -------------------------------------------------------------------

void CSessionManager::OpenProviderMailLocked(std::wstring_view userSid) {
  const auto uid = UidOfUserSid(userSid);
  if (!uid || m_providerMail.find(userSid) != m_providerMail.end()) return;
  const std::string name = platform::folders::UserName(*uid);
  try {
    m_providerMail.emplace(std::wstring(userSid), std::make_unique<mail::CProviderMailProxy>(userSid, *uid, name, [name] {
                             return common::requestport::ReadRequestPort(common::requestport::RequestPortFolder(), name);
                           }));
  } catch (const std::bad_alloc&) {
    LogError(L"CSessionManager - the member's mail proxy could not be made", ERROR_NOT_ENOUGH_MEMORY);
  }
}

void CSessionManager::SetProviderMode(bool on, const std::function<bool()>& stopping) {
  std::vector<CFilter*> clients;
  ProviderMailMap closed;
  {
    std::lock_guard guard(m_lock);
    if (m_closed || m_providerMode.load() == on) return;
    m_providerMode.store(on);
    for (const auto& [sid, session] : m_sessions) {
      CFilter* filter = session->Filter();
      if (filter == nullptr) continue;
      if (on) OpenProviderMailLocked(sid);
      if (session->LoggedOn()) clients.push_back(filter);
    }
    if (!on) closed.swap(m_providerMail);
  }
  LogStatus(on ? L"CSessionManager - provider mode is on: the socket filter in the members' programs decides"
               : L"CSessionManager - provider mode is off: the members' connections are decided here");
  closed.clear();
  // Outside the lock: an ending client takes its time. The filters live
  // until DestroyAllSessions, which the stop calls only after the watch that
  // calls this has ended.
  std::vector<std::thread> restarts;
  for (CFilter* filter : clients) {
    restarts.emplace_back([filter, &stopping] {
      if (!filter->Client().RestartClient(stopping)) {
        LogStatusDetail(L"CSessionManager - the member's client did not start again", filter->Client().UserSid());
      }
    });
  }
  for (std::thread& restart : restarts) restart.join();
}

// ---- service stop ---------------------------------------------------------------------

void CSessionManager::Destroy(std::unique_ptr<CWindowsSession> session) {
  LogStatusDetail(L"Destroying Session", session->Description());
  session.reset();
}

void CSessionManager::DestroySession(std::wstring_view userSid) {
  std::unique_ptr<CWindowsSession> session;
  std::unique_ptr<mail::CProviderMailProxy> mail;
  {
    std::lock_guard guard(m_lock);
    const auto found = m_sessions.find(userSid);
    if (found == m_sessions.end()) return;
    session = std::move(found->second);
    m_sessions.erase(found);
    if (const auto filter = m_filters.find(userSid); filter != m_filters.end()) {
      m_filters.erase(filter);
      FiltersChangedLocked();
    }
    if (const auto proxy = m_providerMail.find(userSid); proxy != m_providerMail.end()) {
      mail = std::move(proxy->second);
      m_providerMail.erase(proxy);
    }
  }
  mail.reset();
  Destroy(std::move(session));
}

void CSessionManager::BeginStop() {
  std::vector<CFilter*> filters;
  {
    std::lock_guard guard(m_lock);
    m_closed = true;
    for (const auto& [sid, filter] : m_filters) filters.push_back(filter);
  }
  // Outside the lock: stopping a client waits for its worker. The filters
  // live until DestroyAllSessions, which only the stop calls, after this.
  for (CFilter* filter : filters) filter->Client().Stop();
}

void CSessionManager::DestroyAllSessions() {
  SessionMap sessions;
  ProviderMailMap mail;
  {
    std::lock_guard guard(m_lock);
    m_closed = true;
    sessions.swap(m_sessions);
    m_filters.clear();
    FiltersChangedLocked();
    mail.swap(m_providerMail);
  }
  mail.clear();
  for (auto& [sid, session] : sessions) Destroy(std::move(session));
}

bool CSessionManager::IsClosed() const {
  std::lock_guard guard(m_lock);
  return m_closed;
}

}  // namespace core::service
