// CFilter: the content filter of one interactive user. The session manager
// makes one per user SID; the stream inspector hands it every connection of
// that user and every chunk of their data, and it answers with a NetAction,
// writing what it decided into the connection record. Wherever the user's
// rules decide, it asks the user's client program (CMyClientInterface; the
// test seam is the client interface's transport, IClientTransport).
//
// What it decides:
// - on connect: the login gate (a user who has to log in first reaches only
//   the login path), application blocking ("AR:" report, "AB:" question),
//   the SSL site check for outbound port 443, and the connect redirects
//   (encrypted search to the no-SSL search host, mail ports to the user's
//   mail proxy);
// - on outbound data: the login gate again, the client's packet rules
//   (a confirmed match resets the connection), then the HTTP request's URL
//   is put to the client and searched for bad words; a block is recorded on
//   the record as a complete "302 Found" answer to the denied page, which
//   the stream inspector gives the program in place of the server's: the
//   blocked request never goes out. A search of a listed engine is answered
//   with a redirect to its safe form; private data in a URL or a POST body
//   is reported to the client, never blocked;
// - on inbound data: where a web verdict that blocks is on the record when
//   a server's answer comes, the answer is replaced by the recorded one
//   when it is a success, 403 or 408; a 301 or 302 passes so that the
//   browser follows it and its next request is asked about again; a
//   protocol verdict applies as it stands;
// - in both directions, data of a protocol the client watches goes to the
//   client's protocol monitor, whose answers can block the connection.
//
// Each decision is written once, as a coroutine (decision.h), and runs on
// the road its caller gives (decision_road.h): on the relay's loop a
// question goes out with a callback and its answer goes on with the
// decision, and a step that has to wait moves the rest of it to the user's
// decision worker; a caller that may wait gets the same decision waited
// (ConnectOutbound, InspectOutbound, ...).
//
// The parts, one concept each, composed here: CLoginGate (filter_login),
// CConnectRules (filter_connect), CHttpRequestInspector (filter_http: each
// chunk of a connection's data and how a request's URL is decided),
// CPacketRules (filter_packets) and CPostCollector (filter_post). The
// filter itself keeps what they share: the client, the lists and their
// refresh, the feature flags, the redirect answers.
//
// Threads: the engine calls back on several threads at once, also for one
// user and one connection, and RefreshUserData comes on the request pipe's
// thread. There is no lock around a decision (a question to the client can
// take seconds): each call gets its connection record as an argument (the
// record it decides), the lists are an immutable generation swapped whole
// by a refresh (FilterLists), the page texts are an immutable snapshot
// replaced whole by the setters, and the few flags are atomics.
//
// Lifetime: the filter must outlive every call into it; the session manager
// destroys filters only after the firewall plug-in has stopped calling.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/connection/connection_record.h"
#include "core/service/connection/net_action.h"
#include "core/service/connection/stream_buffer.h"
#include "core/service/content/monitor_requests.h"
#include "core/service/client/my_client_interface.h"
#include "core/service/filter/decision.h"
#include "core/service/filter/decision_road.h"
#include "core/service/filter/filter_connect.h"
#include "core/service/filter/filter_http.h"
#include "core/service/filter/filter_lists.h"
#include "core/service/filter/filter_login.h"
#include "core/service/filter/filter_packets.h"
#include "core/service/filter/filter_post.h"
#include "core/service/filter/filter_seams.h"
#include "core/service/filter/filter_settings.h"
#include "core/service/sslsite/ssl_site_identity.h"

namespace core::service {

// Bits of the feature-flags word; a set bit switches the feature off.
enum FilterFeature : std::uint64_t {
  FilterFeature_PacketRules = 0x01,
  FilterFeature_ProtocolMonitoring = 0x02,
  FilterFeature_KeywordLists = 0x04,
  FilterFeature_PostData = 0x10,
  FilterFeature_MailProxy = 0x20,
  FilterFeature_AppBlock = 0x40,
  FilterFeature_SSLSiteCheck = 0x100,
  FilterFeature_SSLSearchRedirect = 0x200,
  FilterFeature_CertificateNames = 0x400,  // set: the address stands for the site's name
};

// What a filter is made with. Every part left empty gets the service's own.
struct FilterParts {
  std::unique_ptr<CMyClientInterface> client;  // default: the user's, on the listener pipe
  std::unique_ptr<SSLSiteIdentity> sites;    // default: certificate names fetched from port 443
  std::optional<FilterSettings> settings;    // default: FilterSettings::FromSystem()
  std::unique_ptr<IFilterMailProxy> mailProxy;      // default: none (mail ports are not redirected)
  std::shared_ptr<IConnectionControl> connections;  // default: none (no firewall plug-in)
};

class CFilter {
 public:
  // The filter of `userSid` with the service's own parts. Its client's
  // transport is not started yet (StartClient).
  explicit CFilter(std::wstring_view userSid);
  CFilter(std::wstring_view userSid, FilterParts parts);
  // Shuts the mail proxy (unless switched off), then the client's
  // transport, cancelling a question in progress.
  ~CFilter();
  CFilter(const CFilter&) = delete;
  CFilter& operator=(const CFilter&) = delete;

  const std::wstring& UserSid() const { return m_userSid; }
  CMyClientInterface& Client() { return *m_client; }
  SSLSiteIdentity& Sites() { return *m_sites; }
  const FilterSettings& Settings() const { return m_settings; }

  // Starts the client's transport (the session manager, after making the
  // filter).
  bool StartClient();

  // Reloads the user's lists from the client and resets the client-state
  // caches. Does nothing (false) while a login prompt waits for the client.
  bool RefreshUserData();
  // The lists in force (never null).
  std::shared_ptr<const FilterLists> Lists() const;
  bool IsRefreshed() const { return m_refreshed.load(); }
  // What the client's protocol monitor asked the filter to keep.
  std::vector<WatchEntry> WatchEntries() const { return m_packets.WatchEntries(); }

  // ---- settings from the session manager ----------------------------------
  std::uint64_t FeatureFlags() const { return m_featureFlags.load(); }
  void SetFeatureFlags(std::uint64_t flags) { m_featureFlags.store(flags); }
  // True when `bit` of the feature flags is set (for most bits: the feature
  // is switched off).
  bool FlagSet(std::uint64_t bit) const { return (m_featureFlags.load() & bit) != 0; }
  // Each drops one trailing NUL; an empty text is worked out again on next
  // use.
  void SetRedirectUrl(std::string_view url);
  void SetLocale(std::string_view locale);
  void SetAffID(std::string_view affId);
  void SetClientPath(std::wstring_view path) { m_client->SetClientPath(path); }

  // ---- the stream inspector's calls: each decides `record` ----------------
  // A new connection: the login gate, then the connect rules; on `road`
  // (decision.h, decision_road.h). The record must be held by a
  // ConnectionRecordPtr while the decision runs.
  Decision<NetAction> Connect(CConnectionRecord& record, bool outbound, DecisionRoad& road);
  // The same decisions for a caller that may wait, waited for.
  NetAction ConnectOutbound(CConnectionRecord& record);
  NetAction ConnectInbound(CConnectionRecord& record);
  NetAction InspectOutbound(CConnectionRecord& record, const CStreamBuffer& data);
  NetAction InspectInbound(CConnectionRecord& record, const CStreamBuffer& data);
  NetAction InspectTlsHello(CConnectionRecord& record, const CStreamBuffer& hello);
  // NetAction_Allow, or NetAction_Redirect with the target on the record;
  // may wait for connections to the ports CConnectRules::RedirectMayWait
  // names.
  NetAction ShouldRedirectConnection(CConnectionRecord& record);
  // Whether an inbound chunk's decision may act on any inbound byte of the
  // connection as it stands (CHttpRequestInspector::InboundNeedsEveryByte).
  bool InboundNeedsEveryByte(const CConnectionRecord& record) const;

  // ---- the parts the decisions are made of --------------------------------
  CLoginGate& LoginGate() { return m_loginGate; }
  CConnectRules& ConnectRules() { return m_connectRules; }
  CHttpRequestInspector& Requests() { return m_requests; }
  CPacketRules& Packets() { return m_packets; }
  CPostCollector& Posts() { return m_posts; }

  // ---- the redirect answers, recorded on the record -----------------------
  void RedirectToDeniedPage(CConnectionRecord& record, std::string_view site, std::uint16_t port,
                            std::string_view reason);
  void RedirectToLoginPage(CConnectionRecord& record, std::string_view site, std::uint16_t port);
  void RedirectToURL(CConnectionRecord& record, std::string_view url);

  // ---- the texts of the answers (worked out on first use, then kept) -------
  const std::string& DeniedBaseUrl() const { return m_deniedBaseUrl; }
  std::string DeniedPageUrl();
  std::string LoginPageUrl();
  std::string Locale();
  std::string Brand();
  std::string AffID();

 private:
  friend class CLoginGate;
  friend class CConnectRules;

  struct Texts {
    std::string deniedPageUrl;
    std::string loginPageUrl;
    std::string locale;
    std::string brand;
    std::string affId;
    bool brandRead = false;  // the brand may be empty once read
  };
  using TextField = std::string Texts::*;

  std::shared_ptr<const Texts> CurrentTexts() const;
  std::string Text(TextField field);
  void StoreText(TextField field, std::string_view value);
  std::string ComputeText(TextField field);

  // The first refresh of a filter runs on the first decision that finds the
  // user logged in; of several such decisions at once, one refreshes. True
  // once it ran or another decision claimed it; false, with nothing done,
  // when it falls to a caller that must not wait (`mayWait` false).
  bool RefreshIfNeverRefreshed(bool mayWait);
  void FetchKeywordLists(FilterLists& lists);
  void FetchSearchTerms(FilterLists& lists);

  const std::wstring m_userSid;
  const FilterSettings m_settings;
  const std::string m_deniedBaseUrl;  // "http://" + the denied-page host
  const std::unique_ptr<CMyClientInterface> m_client;
  const std::unique_ptr<SSLSiteIdentity> m_sites;
  const std::unique_ptr<IFilterMailProxy> m_mailProxy;
  const std::shared_ptr<IConnectionControl> m_connections;

  std::atomic<std::uint64_t> m_featureFlags{0};
  std::atomic<bool> m_refreshed{false};
  std::atomic<bool> m_firstRefreshClaimed{false};
  std::atomic<bool> m_packetListsLoaded{false};

  std::mutex m_refreshLock;          // one refresh at a time; never held by a decision
  mutable std::mutex m_publishLock;  // guards the two pointers below, held only to copy or swap them
  std::shared_ptr<const FilterLists> m_lists;
  std::shared_ptr<const Texts> m_texts;

  CLoginGate m_loginGate{*this};
  CConnectRules m_connectRules{*this};
  CHttpRequestInspector m_requests{*this};
  CPacketRules m_packets{*this};
  CPostCollector m_posts{*this};
};

// True when the program is the metro-capable browser (its path contains
// "IEXPLORE.EXE", case ignored).
bool IsSupportedMetroBrowser(std::wstring_view appPath);

}  // namespace core::service
