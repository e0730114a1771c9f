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
//   the record as a complete "302 Found" answer to the denied page, and the
//   request still goes out; a search of a listed engine is answered with a
//   redirect to its safe form; private data in a URL or a POST body is
//   reported to the client, never blocked;
// - on inbound data: the server's answer to a blocked request is replaced by
//   that recorded answer when it is a success, 403 or 408; a 301 or 302
//   passes so that the browser follows it and its next request is asked
//   about again;
// - in both directions, data of a protocol the client watches goes to the
//   client's protocol monitor, whose answers can block the connection.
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
#include "core/service/filter/filter_lists.h"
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

  const std::wstring& UserSid() const { return userSid_; }
  CMyClientInterface& Client() { return *client_; }
  SSLSiteIdentity& Sites() { return *sites_; }
  const FilterSettings& Settings() const { return settings_; }

  // Starts the client's transport (the session manager, after making the
  // filter).
  bool StartClient();

  // Reloads the user's lists from the client and resets the client-state
  // caches. Does nothing (false) while a login prompt waits for the client.
  bool RefreshUserData();
  // The lists in force (never null).
  std::shared_ptr<const FilterLists> Lists() const;
  bool IsRefreshed() const { return refreshed_.load(); }
  // What the client's protocol monitor asked the filter to keep.
  std::vector<WatchEntry> WatchEntries() const { return watchList_.Entries(); }

  // ---- settings from the session manager ----------------------------------
  std::uint64_t FeatureFlags() const { return featureFlags_.load(); }
  void SetFeatureFlags(std::uint64_t flags) { featureFlags_.store(flags); }
  // Each drops one trailing NUL; an empty text is worked out again on next
  // use.
  void SetRedirectUrl(std::string_view url);
  void SetLocale(std::string_view locale);
  void SetAffID(std::string_view affId);
  void SetClientPath(std::wstring_view path) { client_->SetClientPath(path); }

  // ---- the stream inspector's calls (the record is the one decided) --------
  NetAction ConnectOutbound(const ConnectionRecordPtr& record);
  NetAction ConnectOutbound(const ConnectionRecordPtr& record, std::uint64_t id, std::wstring_view address,
                            std::uint16_t port, std::wstring_view app);
  NetAction ConnectInbound(const ConnectionRecordPtr& record);
  NetAction ConnectInbound(const ConnectionRecordPtr& record, std::uint64_t id, std::wstring_view address,
                           std::uint16_t port, std::wstring_view app);
  // NetAction_Allow, or NetAction_Redirect with the target on the record.
  NetAction ShouldRedirectConnection(const ConnectionRecordPtr& record);
  NetAction ShouldRedirectConnection(const ConnectionRecordPtr& record, std::wstring_view address,
                                     std::uint16_t port);
  NetAction InspectOutbound(const ConnectionRecordPtr& record, const CStreamBuffer& data);
  NetAction InspectOutbound(const ConnectionRecordPtr& record, std::uint64_t id, const CStreamBuffer& data,
                            std::wstring_view address, std::uint16_t port);
  NetAction InspectInbound(const ConnectionRecordPtr& record, const CStreamBuffer& data);
  NetAction InspectInbound(const ConnectionRecordPtr& record, std::uint64_t id, const CStreamBuffer& data,
                           std::uint16_t port);

  // ---- the same decisions for a caller that must never wait ---------------
  // How InspectOutboundNoWait went.
  enum class NoWaitRoad {
    Decided,  // decided on the calling thread: the verdict is given back
    Asking,   // the site question is out; the verdict comes through `done`
    MustWait, // nothing was done: the chunk needs a question that is waited
              // for (the login gate, packet rules, the protocol monitor, a
              // POST body, a bad word to log); run InspectOutbound on a
              // thread that may wait
  };
  using VerdictCallback = std::function<void(NetAction verdict)>;
  // InspectOutbound without waiting for the client. A request for a page
  // (GET) is decided here up to the site question; the question then goes
  // out without waiting, and the rest of the decision (bad words, safe
  // search, private data in the URL) runs when the answer comes, which
  // calls `done` exactly once with InspectOutbound's verdict, on whatever
  // thread the answer comes on (perhaps before this returns).
  NoWaitRoad InspectOutboundNoWait(const ConnectionRecordPtr& record, const CStreamBuffer& data, NetAction& verdict,
                                   VerdictCallback done);
  // InspectInbound when it needs no question (Decided, `verdict` set), else
  // MustWait with nothing done.
  NoWaitRoad InspectInboundNoWait(const ConnectionRecordPtr& record, const CStreamBuffer& data, NetAction& verdict);

  // ---- connect decisions ---------------------------------------------------
  NetAction ShouldBlockConnection(const ConnectionRecordPtr& record, bool outbound, std::uint64_t id,
                                  std::wstring_view address, std::uint16_t port, std::wstring_view app);
  NetAction ApplyApplicationBlock(const ConnectionRecordPtr& record, std::uint64_t id, std::wstring_view address,
                                  std::uint16_t port, std::wstring_view app);
  NetAction ShouldBlockSSLConnection(const ConnectionRecordPtr& record, bool outbound, std::uint64_t id,
                                     std::wstring_view address, std::uint16_t port, std::wstring_view app);
  NetAction ShouldRedirectSSLSearch(const ConnectionRecordPtr& record, std::wstring_view address,
                                    std::uint16_t port, bool loggedIn);
  NetAction ShouldRedirectEmailPort(const ConnectionRecordPtr& record, std::wstring_view address,
                                    std::uint16_t port, bool loggedIn);

  // ---- login handling ------------------------------------------------------
  NetAction HandleConnectOutboundLogin(const ConnectionRecordPtr& record, std::uint64_t id,
                                       std::wstring_view address, std::uint16_t port);
  NetAction HandleConnectInboundLogin(const ConnectionRecordPtr& record);
  NetAction HandleInspectOutboundLogin(const ConnectionRecordPtr& record, const CStreamBuffer& data,
                                       std::wstring_view address, std::uint16_t port);
  // Carries out the login form the product's login page sends from the
  // metro browser: NetAction_Redirect with the rewritten request on the
  // record, or NetAction_Allow.
  NetAction HandleMetroModeLogin(const ConnectionRecordPtr& record, std::string_view url, const CStreamBuffer& data,
                                 std::uint16_t port);
  // True: the user has to log in before filtering goes on.
  bool WillClientPromptForLogin();
  bool IsClientShowingLogin();
  // Asks the client to log the user in and waits; true when they did.
  bool PromptForDesktopLoginAndWait();
  bool IsMetroModeSupported();

  // ---- HTTP inspection and the redirect answers ----------------------------
  // True (block) after recording the denied-page answer.
  bool AskClientAboutSite(const ConnectionRecordPtr& record, std::uint64_t id, std::string_view url,
                          std::uint16_t port);
  void RedirectToDeniedPage(const ConnectionRecordPtr& record, std::string_view site, std::uint16_t port,
                            std::string_view reason);
  void RedirectToLoginPage(const ConnectionRecordPtr& record, std::string_view site, std::uint16_t port);
  void RedirectToURL(const ConnectionRecordPtr& record, std::string_view url);
  NetAction CheckBlockedResponse(const ConnectionRecordPtr& record, std::string_view response);
  // Own pages: below the denied base URL, the information or sign-up site.
  bool IsOwnSiteURL(std::string_view url) const;

  // ---- the texts of the answers (worked out on first use, then kept) -------
  const std::string& DeniedBaseUrl() const { return deniedBaseUrl_; }
  std::string DeniedPageUrl();
  std::string LoginPageUrl();
  std::string Locale();
  std::string Brand();
  std::string AffID();

 private:
  struct Texts {
    std::string deniedPageUrl;
    std::string loginPageUrl;
    std::string locale;
    std::string brand;
    std::string affId;
    bool brandRead = false;  // the brand may be empty once read
  };
  using TextField = std::string Texts::*;

  bool Feature(std::uint64_t bit) const { return (featureFlags_.load() & bit) != 0; }
  // The record to decide: `record`, or a scratch one when the caller had
  // none (nothing it decides is then kept).
  static ConnectionRecordPtr Decided(const ConnectionRecordPtr& record);
  std::shared_ptr<const Texts> CurrentTexts() const;
  std::string Text(TextField field);
  void StoreText(TextField field, std::string_view value);
  std::string ComputeText(TextField field);

  // The first refresh of a filter runs on the first decision that finds the
  // user logged in; of several such decisions at once, one refreshes.
  void RefreshIfNeverRefreshed();
  void FetchPacketRuleList(std::string_view name, std::shared_ptr<const PacketRuleList>& list);
  bool LoggedInForRedirect();
  bool InMetroMode();

  bool InspectHttpRequest(const ConnectionRecordPtr& record, std::uint64_t id, const CStreamBuffer& data,
                          std::uint16_t port);
  void InspectHttpGET(const ConnectionRecordPtr& record, std::uint64_t id, std::string_view url);
  // The part of a GET's decision after the site question: bad words and
  // safe search unless the site is blocked, then private data in the URL.
  void FinishHttpGET(const ConnectionRecordPtr& record, std::string_view url, bool siteBlocked);

  // ---- which decisions would wait (the no-wait road's checks) --------------
  // True when the login gate decides `data` without a question.
  bool LoginGateAsksNothing(const CConnectionRecord& record, const CStreamBuffer& data, std::uint16_t port);
  // True when the packet rules or the protocol monitor would ask the client
  // about `data`.
  bool PacketsWouldAsk(const CConnectionRecord& record, const FilterLists& lists, const CStreamBuffer& data);
  // True when a bad word in the URL would be logged with the client.
  bool UrlHasBadWord(const FilterLists& lists, std::string_view url);

  // ---- packet rules and protocol monitoring ----------------------------------
  // True (the record says block and reset) when a packet rule matches the
  // data and the client confirms it.
  bool MatchPacketRules(const ConnectionRecordPtr& record, const FilterLists& lists, const CStreamBuffer& data);
  // True when the data went to the client's protocol monitor; `result` is
  // then the chunk's verdict.
  bool MonitorConnection(const ConnectionRecordPtr& record, std::uint64_t id, bool inbound,
                         const CStreamBuffer& data, NetAction& result);
  void ProcessMonitorRequests(const ConnectionRecordPtr& record, std::string_view answer);
  void ApplyWatchRequest(const ConnectionRecordPtr& record, const MonitorRequest& request);
  void StopWatching(const ConnectionRecordPtr& record, std::int32_t what);

  // ---- POST bodies, private data and bad words -----------------------------
  bool InspectHttpPOST(const ConnectionRecordPtr& record, std::uint64_t id, std::string_view url,
                       const CStreamBuffer& data);
  bool CheckForContinuedPOSTData(const ConnectionRecordPtr& record, const CStreamBuffer& data);
  // Searches a body still being collected when its connection starts a new
  // request (the body is then as complete as it gets).
  void FinishPendingPOST(const ConnectionRecordPtr& record);
  bool CheckURLForBadWords(const ConnectionRecordPtr& record, const FilterLists& lists, std::string_view site,
                           std::string_view url);
  // Reports private data found in `data` (ANSI) with `url`; never blocks.
  void InspectForPrivacyData(const ConnectionRecordPtr& record, const FilterLists& lists, std::string_view url,
                             std::string_view data);
  // The same for a POST body, searched as its decoded text.
  void InspectForPrivacyData(const ConnectionRecordPtr& record, const FilterLists& lists, std::string_view url,
                             const CStreamBuffer& body);
  void FetchKeywordLists(FilterLists& lists);

  // ---- search-engine rules -------------------------------------------------
  bool CheckSafeSearch(const ConnectionRecordPtr& record, const FilterLists& lists, std::string_view url);
  void FetchSearchTerms(FilterLists& lists);

  const std::wstring userSid_;
  const FilterSettings settings_;
  const std::string deniedBaseUrl_;  // "http://" + the denied-page host
  const std::unique_ptr<CMyClientInterface> client_;
  const std::unique_ptr<SSLSiteIdentity> sites_;
  const std::unique_ptr<IFilterMailProxy> mailProxy_;
  const std::shared_ptr<IConnectionControl> connections_;

  std::atomic<std::uint64_t> featureFlags_{0};
  std::atomic<bool> refreshed_{false};
  std::atomic<bool> firstRefreshClaimed_{false};
  std::atomic<bool> packetListsLoaded_{false};
  std::atomic<int> metroSupport_{-1};     // -1 not asked, 0 no, 1 yes
  std::atomic<int> loginPromptsWaiting_{0};  // PromptForDesktopLoginAndWait calls in progress

  std::mutex refreshLock_;          // one refresh at a time; never held by a decision
  mutable std::mutex publishLock_;  // guards the two pointers below, held only to copy or swap them
  std::shared_ptr<const FilterLists> lists_;
  std::shared_ptr<const Texts> texts_;
  // Kept for the client's protocol monitor, which fills and empties it.
  WatchList watchList_;
};

// True when the program is the metro-capable browser (its path contains
// "IEXPLORE.EXE", case ignored).
bool IsSupportedMetroBrowser(std::wstring_view appPath);

}  // namespace core::service
