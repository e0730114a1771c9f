// CSessionManager: the core's users. It keeps one CWindowsSession per user
// SID and, for each interactive user, that user's CFilter, and it stores the
// settings the client sends for all filters (denied-page URL, locale,
// affiliate id, disabled features) so that filters made later get them too.
//
// Where sessions come from: every logon session of the computer at service
// start and again at every logon (EnumerateLogonSessions, fed by
// platform/session's logon sessions and, through the service's
// session-change handler, its LogonSessionWatch), and when the stream
// inspector meets a connection of a person who is not logged on here
// (RefreshLogons, which reads the logon sessions again: a session comes
// from a logon listed there, never from the connection itself).
//
// Who gets a filter: an interactive logon (a logind session of class
// "user", a login record) of a person's account. Root, the system's daemon
// accounts and nobody (platform/session/service_accounts.h) count as service
// logons whatever their session, and so does every other logon; their
// sessions have no filter and the inspector lets their connections through.
//
// Who is logged on: a user's session is logged on from her interactive
// logon until a logoff after which the logon sessions listed hold none of
// hers. While she is not, her programs (cron and at jobs, lingering
// services, programs left running at her logout) have no client of hers
// behind them, and a household member's connections are refused for it
// (RefusesWithoutLogon); other accounts keep what they had.
//
// Who is a member: what root records for her (member_record.h), made at her
// first interactive logon and changed only by the state her genuine client
// reports (UpdateClientState): never by a connection, so the same account
// is treated the same way whenever the core meets it.
//
// Lifetime: sessions and filters are created once per SID and live until
// DestroyAllSessions at service stop; a logoff only marks the user logged
// off. A pointer that FindFilter or FindSession gives stays valid until
// then, so the inspector may use it after the lookup without holding any
// lock. The service stops the firewall plug-in before it destroys the
// sessions.
//
// Threads: the engine's callback threads (lookups, on-demand creation), the
// request pipe's thread (setters), the session watch's thread (logons) and
// the service's main thread (start and stop) call at once. One lock guards
// the maps and the stored settings: lookups, the check-and-create of a
// session (two threads meeting a new SID make one session and one filter),
// the setters' walk over the filters. Filters are destroyed outside it.
// FindFilter and FindUserFilter, which every new connection asks, take it
// only when the filters changed since their thread last looked: each thread
// keeps its own copy of the SID-to-session list of the users with a filter,
// named by a serial that every change replaces; whether a user is logged on
// is read from her session as it is now.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/filter/filter.h"
#include "core/service/session/windows_session.h"
#include "platform/base/win_types.h"
#include "platform/session/logon_sessions.h"

namespace core::service {

namespace mail {
class CProviderMailProxy;
}

// Makes the filter of a user SID, or null when it cannot be made (a throw
// counts as that). The service's own makes CFilter(sid) with the service's
// parts. A mail proxy among a filter's parts must come not started: the
// filter opens it at its first refresh (the proxy of provider mode is the
// manager's, not the filter's: see SetProviderMode).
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
  // logoff (false) lists the logon sessions and marks every user who has no
  // interactive one left logged off (her session and filter stay). A
  // listing that fails changes nothing.
  void OnSessionChange(DWORD sessionId, bool logon);
  // The session of one logon session: its user's SID and account, its
  // number, and LogonType_Interactive when it is interactive and its user a
  // person, else LogonType_Service.
  void CreateSession(const platform::session::LogonSession& session);
  // The SID's session, made when there is none yet: with the user's filter
  // (its client started, the stored settings applied) for
  // LogonType_Interactive and a person's SID, without one otherwise. An
  // existing session is returned as it is, except that one without a filter
  // gets the filter when an interactive logon of a person comes for it, and
  // such a logon marks the user logged on again. A person's interactive
  // logon also records her as a member unless something is recorded for her
  // already (RecordMemberAtLogon). Null when the filter cannot be made.
  CWindowsSession* CreateWindowsSession(std::wstring_view accountName, std::wstring_view userSid, DWORD sessionId,
                                        DWORD logonType);

  // ---- lookups (valid until the service stops) ---------------------------------
  CFilter* FindFilter(std::wstring_view userSid) const;
  CWindowsSession* FindSession(std::wstring_view userSid) const;
  // True when the SID has no session.
  bool IsUnknownUser(std::wstring_view userSid) const;
  std::size_t SessionCount() const;

  // ---- logged on or not --------------------------------------------------------
  // A user's filter and whether she has an interactive logon session now.
  struct UserFilter {
    CFilter* filter = nullptr;
    bool loggedOn = false;
  };
  // The stream inspector's question for every new connection: no lock once
  // this thread holds the current list (see above). A user without a filter
  // reads as {null, false}.
  UserFilter FindUserFilter(std::wstring_view userSid) const;
  // Lists the logon sessions again and takes each interactive logon of a
  // person not logged on here yet as a logon (CreateSession): for a
  // connection of a user whose logon the session watch has not brought yet.
  // At most once per kLogonRefreshInterval, and never while another listing
  // is applied: false when the sessions were not listed (too soon, being
  // listed, the listing failed, or the manager is closed).
  bool RefreshLogons();
  static constexpr std::chrono::milliseconds kLogonRefreshInterval{1000};
  // True when a connection of `userSid` (as FindUserFilter found her) is
  // refused for want of a logon session: a household member with no
  // interactive logon session now. A member is a person (not root, a daemon
  // or nobody) whom root's record names one (member_record.h); without a
  // record, one whose filter was made at her logon here (the record could
  // not be written). One whose client said her filtering is off (the
  // parent's choice, as for his own account), now or in the record, is not
  // refused.
  bool RefusesWithoutLogon(std::wstring_view userSid, const UserFilter& user) const;
  // The SIDs of the users with a filter whom RefusesWithoutLogon refuses
  // now: at a logoff the service ends their open connections.
  std::vector<std::wstring> MembersWithoutLogon() const;

  // The state her client reports (the request pipe's UpdateClientState,
  // which takes it from root or her genuine client only): set as her
  // filter's client state, and recorded as her membership when it says
  // something of it (MembershipOfClientState). False when she has no
  // filter; nothing changes then.
  bool UpdateClientState(std::wstring_view userSid, std::int32_t state);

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

  // ---- provider mode --------------------------------------------------------------
  // Provider mode (provider_mode.h) as the manager knows it: read when it is
  // made, then as the service's watch of the key hands it over.
  bool ProviderModeOn() const { return m_providerMode.load(std::memory_order_relaxed); }
  // The switch, while the service runs. In provider mode the socket filter
  // in a member's programs decides their connections in the firewall
  // engine's place: the stream inspector lets new connections pass, each
  // member with a filter has a mail proxy of her own for the filter to send
  // her mail to (mail/provider_mail_proxy.h), and her client is started at
  // her logon. Out of it, her connections are decided here again and her
  // proxy closes. A client takes its mode at its start, so the client of
  // each member logged on is ended and started again (CClientInterface's
  // RestartClient), all at once; returns when they are (or `stopping` says
  // to give up waiting for their start). Nothing when the mode is the one
  // kept, or the manager is closed.
  void SetProviderMode(bool on, const std::function<bool()>& stopping = {});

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
  using ProviderMailMap = std::map<std::wstring, std::unique_ptr<mail::CProviderMailProxy>, std::less<>>;

  // The user's filter with its client started and the stored settings
  // applied; null when it cannot be made. Under m_lock.
  std::unique_ptr<CFilter> MakeFilterLocked(std::wstring_view userSid);
  static void Destroy(std::unique_ptr<CWindowsSession> session);
  // After each change of m_filters, under m_lock: a serial unique in the
  // process, so that no thread's copy of another list passes for this one.
  void FiltersChangedLocked();
  // The session of the SID in this thread's copy of the users with a
  // filter (taken again when the filters changed); null when she has none.
  CWindowsSession* FindFilteredSession(std::wstring_view userSid) const;
  // The logoff's part of OnSessionChange.
  void MarkLogoffs();
  // The member's provider-mode mail proxy, opened and published when she
  // has none. Under m_lock.
  void OpenProviderMailLocked(std::wstring_view userSid);
  // False when the filter's client last said filtering is off.
  static bool FilteringOn(CFilter& filter);

  const FilterFactory m_makeFilter;

  mutable std::mutex m_lock;
  SessionMap m_sessions;
  FilterMap m_filters;
  std::atomic<std::uint64_t> m_filtersSerial;
  // Held while a listing of the logon sessions is taken and applied, so
  // that one taken before a logoff never marks the user logged on after it.
  // Taken before m_lock, never while it is held.
  std::mutex m_listingLock;
  // When RefreshLogons last listed (steady clock, ms; 0: never).
  std::atomic<std::int64_t> m_lastRefreshMs{0};
  std::string m_redirectUrl;
  std::string m_locale;
  std::string m_affId;
  std::uint64_t m_disabledFeatures = 0;
  bool m_closed = false;
  std::atomic<bool> m_providerMode;  // changed under m_lock
  ProviderMailMap m_providerMail;
};

}  // namespace core::service
