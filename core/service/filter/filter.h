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
// CPacketRules (filter_packets) and CPostCollector (filter_post). None of
// them holds the filter: each decision makes one FilterContext
// (filter_context.h) with what it reads (the client, the lists and flags it
// checks, where its answers are recorded) and passes it to them. The filter
// owns what the decisions share: the client, the lists and their refresh
// (CUserLists), the feature flags, the recorded answers and their texts
// (CFilterAnswers).
//
// Threads: the engine calls back on several threads at once, also for one
// user and one connection, and RefreshUserData comes on the request pipe's
// thread. There is no lock around a decision (a question to the client can
// take seconds): each call gets its connection record as an argument (the
// record it decides), the lists are an immutable generation swapped whole
// by a refresh (FilterLists), the page texts are an immutable snapshot
// replaced whole by the setters, and the flags are one atomic word.
//
// Lifetime: the filter must outlive every call into it; the session manager
// destroys filters only after the firewall plug-in has stopped calling.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/service/connection/connection_record.h"
#include "core/service/connection/net_action.h"
#include "core/service/connection/stream_buffer.h"
#include "core/service/content/monitor_requests.h"
#include "core/service/client/my_client_interface.h"
#include "core/service/filter/decision.h"
#include "core/service/filter/decision_road.h"
#include "core/service/filter/filter_answers.h"
#include "core/service/filter/filter_connect.h"
#include "core/service/filter/filter_context.h"
#include "core/service/filter/filter_features.h"
#include "core/service/filter/filter_http.h"
#include "core/service/filter/filter_lists.h"
#include "core/service/filter/filter_login.h"
#include "core/service/filter/filter_packets.h"
#include "core/service/filter/filter_post.h"
#include "core/service/filter/filter_seams.h"
#include "core/service/filter/filter_settings.h"
#include "core/service/filter/user_lists.h"
#include "core/service/sslsite/ssl_site_identity.h"

namespace core::service {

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
  // transport is not started yet (Client().Start()).
  explicit CFilter(std::wstring_view userSid);
  CFilter(std::wstring_view userSid, FilterParts parts);
  // Shuts the mail proxy (unless switched off), then the client's
  // transport, cancelling a question in progress, then the certificate
  // fetches under way.
  ~CFilter();
  CFilter(const CFilter&) = delete;
  CFilter& operator=(const CFilter&) = delete;

  const std::wstring& UserSid() const { return m_userSid; }
  // The user's client program.
  CMyClientInterface& Client() { return *m_client; }
  // The lists in force and their refresh.
  CUserLists& Lists() { return m_lists; }
  // The answers recorded in place of a server's, and their texts (the
  // session manager sets them).
  CFilterAnswers& Answers() { return m_answers; }
  // What the client's protocol monitor asked the filter to keep.
  const WatchList& Watches() const { return m_watches; }

  // The feature flags (FilterFeature), from the session manager.
  std::uint64_t FeatureFlags() const { return m_featureFlags.load(); }
  void SetFeatureFlags(std::uint64_t flags) { m_featureFlags.store(flags); }

  // ---- the stream inspector's calls: each decides `record` ----------------
  // Each makes the decision's context and runs it on `road` (decision.h,
  // decision_road.h). The record must be held by a ConnectionRecordPtr, and
  // `data` live, while the decision runs.
  // A new connection: the login gate, then the connect rules.
  Decision<NetAction> Connect(CConnectionRecord& record, bool outbound, DecisionRoad& road);
  // An outbound chunk, an inbound chunk, a connection's TLS ClientHello
  // (CHttpRequestInspector).
  Decision<NetAction> DecideOutbound(CConnectionRecord& record, const CStreamBuffer& data, DecisionRoad& road);
  Decision<NetAction> DecideInbound(CConnectionRecord& record, const CStreamBuffer& data, DecisionRoad& road);
  Decision<NetAction> DecideTlsHello(CConnectionRecord& record, const CStreamBuffer& hello, DecisionRoad& road);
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

 private:
  const std::wstring m_userSid;
  const FilterSettings m_settings;
  const std::unique_ptr<CMyClientInterface> m_client;
  const std::unique_ptr<SSLSiteIdentity> m_sites;
  const std::unique_ptr<IFilterMailProxy> m_mailProxy;
  const std::shared_ptr<IConnectionControl> m_connections;

  std::atomic<std::uint64_t> m_featureFlags{0};
  CFilterAnswers m_answers;
  CUserLists m_lists;
  WatchList m_watches;
  // Lent to each decision's context.
  const FilterResources m_resources;

  CLoginGate m_loginGate;
  CConnectRules m_connectRules;
  CPacketRules m_packets;
  CPostCollector m_posts;
  CHttpRequestInspector m_requests{m_loginGate, m_connectRules, m_packets, m_posts};
};

}  // namespace core::service
