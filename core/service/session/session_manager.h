// CSessionManager: the core's users. It keeps one CWindowsSession per user
// SID and, for each interactive user, that user's CFilter, and it stores the
// settings the client sends for all filters (denied-page URL, locale,
// affiliate id, disabled features) so that filters made later get them too.
//
// Where sessions come from: every logon session of the computer at service
// start and again at every logon (EnumerateLogonSessions, fed by
// platform/session's logon sessions and, through the service's
// session-change handler, its LogonSessionWatch), and on demand when the
// stream inspector meets a connection of a user it does not know yet
// (CreateWindowsSession with LogonType_Interactive).
//
// Who gets a filter: an interactive logon (a logind session of class
// "user", a login record) of a person's account. Root, the system's daemon
// accounts and nobody (platform/session/service_accounts.h) count as service
// logons whatever their session, and so does every other logon; their
// sessions have no filter and the inspector lets their connections through.
//
// Lifetime: sessions and filters are created once per SID and live until
// DestroyAllSessions at service stop; a logoff changes nothing. A pointer
// that FindFilter or FindSession gives stays valid until then, so the
// inspector may use it after the lookup without holding any lock. The
// service stops the firewall plug-in before it destroys the sessions.
//
// Threads: the engine's callback threads (lookups, on-demand creation), the
// request pipe's thread (setters), the session watch's thread (logons) and
// the service's main thread (start and stop) call at once. One lock guards
// the maps and the stored settings: lookups, the check-and-create of a
// session (two threads meeting a new SID make one session and one filter),
// the setters' walk over the filters. Filters are destroyed outside it.
// FindFilter, which every new connection asks (twice), takes it only when
// the filters changed since its thread last looked: each thread keeps its
// own copy of the SID-to-filter list, named by a serial that every change
// replaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/service/filter/filter.h"
#include "core/service/session/windows_session.h"
#include "platform/base/win_types.h"
#include "platform/session/logon_sessions.h"

namespace core::service {

// Makes the filter of a user SID, or null when it cannot be made (a throw
// counts as that). The service's own makes CFilter(sid) with the service's
// parts. A mail proxy among a filter's parts must come not started: the
// filter opens it at its first refresh (in provider mode the service's
// filters hold a proxy that opens by itself: mail/provider_mail_proxy.h).
using FilterFactory = std::function<std::unique_ptr<CFilter>(std::wstring_view userSid)>;

class CSessionManager {
 public:
  // Makes the process-wide manager when there is none (at service start)
  // and returns it; null only when it cannot be made.
  static std::shared_ptr<CSessionManager> Create();
  // The process-wide manager; null before Create and after DestroyInstance.
  // Never makes one, so a logon or a connection that comes during or after
  // the stop finds none. Holding the pointer keeps the manager alive.
  static std::shared_ptr<CSessionManager> Current();
  // Closes the process-wide manager (DestroyAllSessions) and drops it, at
  // service stop. The next Create makes a new one.
  static void DestroyInstance();

  CSessionManager();
  explicit CSessionManager(FilterFactory makeFilter);
  // Destroys the sessions that DestroyAllSessions has not (without logging).
  ~CSessionManager();
  CSessionManager(const CSessionManager&) = delete;
  CSessionManager& operator=(const CSessionManager&) = delete;

  // ---- logons ----------------------------------------------------------------
  // CreateSession for every logon session of the computer, in the order
  // listed. A listing that fails is logged ("Unable to retrieve Windows
  // session information") and nothing is created; the next logon tries again.
  void EnumerateLogonSessions();
  // The service's session-change handler: a logon (true) enumerates again; a
  // logoff (false) is only logged.
  void OnSessionChange(DWORD sessionId, bool logon);
  // The session of one logon session: its user's SID and account, its
  // number, and LogonType_Interactive when it is interactive and its user a
  // person, else LogonType_Service.
  void CreateSession(const platform::session::LogonSession& session);
  // The SID's session, made when there is none yet: with the user's filter
  // (its client started, the stored settings applied) for
  // LogonType_Interactive and a person's SID, without one otherwise. An
  // existing session is returned as it is, except that one without a filter
  // gets the filter when an interactive logon of a person comes for it. Null
  // when the filter cannot be made.
  CWindowsSession* CreateWindowsSession(std::wstring_view accountName, std::wstring_view userSid, DWORD sessionId,
                                        DWORD logonType);

  // ---- lookups (valid until the service stops) ---------------------------------
  CFilter* FindFilter(std::wstring_view userSid) const;
  CWindowsSession* FindSession(std::wstring_view userSid) const;
  // True when the SID has no session.
  bool IsUnknownUser(std::wstring_view userSid) const;
  std::size_t SessionCount() const;

  // ---- settings for every filter, now and later ---------------------------------
  // Each stores the text (ANSI) and gives it to every filter.
  void SetRedirectUrl(std::wstring_view url);
  void SetLocale(std::wstring_view locale);
  void SetAffID(std::wstring_view affId);
  // Stored and set as every filter's feature flags (all 64 bits: the client
  // sends bits above 31 too).
  void DisableFeatures(std::uint64_t flags);
  // Given to every filter now; not stored, so a filter made later keeps the
  // client path its own search finds.
  void SetClientPath(std::wstring_view fullPath);

  std::string RedirectUrl() const;
  std::string Locale() const;
  std::string AffID() const;
  std::uint64_t DisabledFeatures() const;

  // ---- service stop --------------------------------------------------------------
  // The stop's first step: closes the manager (no session is made any more,
  // by a logon or a connection), then cancels every filter's questions to
  // its client (the one running and the queued ones) and stops the client,
  // so that no decision waits for a client any more. The filters stay until
  // DestroyAllSessions.
  void BeginStop();
  // Destroys the SID's session and its filter, and forgets the SID.
  void DestroySession(std::wstring_view userSid);
  // Destroys every session and filter, in SID order, and closes the
  // manager: from then on no session is made, by a logon or a connection.
  void DestroyAllSessions();
  bool IsClosed() const;

 private:
  using SessionMap = std::map<std::wstring, std::unique_ptr<CWindowsSession>, std::less<>>;
  using FilterMap = std::map<std::wstring, CFilter*, std::less<>>;

  // The user's filter with its client started and the stored settings
  // applied; null when it cannot be made. Under m_lock.
  std::unique_ptr<CFilter> MakeFilterLocked(std::wstring_view userSid);
  static void Destroy(std::unique_ptr<CWindowsSession> session);
  // After each change of m_filters, under m_lock: a serial unique in the
  // process, so that no thread's copy of another list passes for this one.
  void FiltersChangedLocked();

  const FilterFactory m_makeFilter;

  mutable std::mutex m_lock;
  SessionMap m_sessions;
  FilterMap m_filters;
  std::atomic<std::uint64_t> m_filtersSerial;
  std::string m_redirectUrl;
  std::string m_locale;
  std::string m_affId;
  std::uint64_t m_disabledFeatures = 0;
  bool m_closed = false;
};

}  // namespace core::service
