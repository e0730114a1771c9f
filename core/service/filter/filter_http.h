// CHttpRequestInspector: each chunk of a connection's data, and how the URL
// of an HTTP request is decided. Outbound, the login gate comes first, then
// the packet rules; a request's URL is put to the client (the site
// question), then searched for bad words and held to safe search, and
// private data in it is reported; a block is recorded on the record as a
// complete "302 Found" answer to the denied page, which the stream inspector
// gives the program instead of sending the request on. Inbound, a server's
// answer on a connection whose recorded verdict blocks is replaced by that
// recorded answer when it is a success, 403 or 408; a 301 or 302 passes so
// that the browser follows it and its next request is asked about again.
//
// Each decision is written once (decision.h) and runs on the road its caller
// gives: on the relay's loop the site question goes out with a callback and
// the answer finishes the decision; anything else that waits moves the rest
// of the decision off the loop (decision_road.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/service/connection/connection_record.h"
#include "core/service/connection/net_action.h"
#include "core/service/connection/stream_buffer.h"
#include "core/service/filter/filter_lists.h"
#include "core/service/filter/decision.h"
#include "core/service/filter/decision_road.h"
#include "core/service/filter/filter_context.h"
#include "core/service/filter/http_head.h"

namespace core::service {

class CConnectRules;
class CLoginGate;
class CPacketRules;
class CPostCollector;

class CHttpRequestInspector {
 public:
  // The parts a chunk's decision goes through; each outlives the inspector.
  CHttpRequestInspector(CLoginGate& loginGate, CConnectRules& connectRules, CPacketRules& packets,
                        CPostCollector& posts)
      : m_loginGate(loginGate), m_connectRules(connectRules), m_packets(packets), m_posts(posts) {}
  CHttpRequestInspector(const CHttpRequestInspector&) = delete;
  CHttpRequestInspector& operator=(const CHttpRequestInspector&) = delete;

  // Each decision takes its context by value: the decision's own frame
  // keeps it to the decision's end.
  // An outbound chunk: the login gate, the packet rules, then the request's
  // URL (a request's decision is recorded on the record and takes effect
  // on the server's answer), a POST's body, or the protocol monitor.
  Decision<NetAction> InspectOutbound(FilterContext context, CConnectionRecord& record, const CStreamBuffer& data,
                                      DecisionRoad& road);
  // A connection's TLS ClientHello, whole (the login gate, the packet
  // rules, then the encrypted site by its name and its certificate).
  Decision<NetAction> InspectTlsHello(FilterContext context, CConnectionRecord& record, const CStreamBuffer& data,
                                      DecisionRoad& road);
  // An inbound chunk: a blocked request's recorded answer, or the protocol
  // monitor.
  Decision<NetAction> InspectInbound(FilterContext context, CConnectionRecord& record, const CStreamBuffer& data,
                                     DecisionRoad& road);
  // Whether InspectInbound may act on any inbound byte of the connection
  // as it stands (a blocked request's answer, protocol monitoring or the
  // packet watches); false when every later chunk would be allowed unread,
  // so an answer's body may pass without it.
  static bool InboundNeedsEveryByte(FilterContext& context, const CConnectionRecord& record);

  // What the server's answer to the request in hand becomes.
  static NetAction CheckBlockedResponse(CConnectionRecord& record, std::string_view response);

 private:
  Decision<NetAction> DecideOutbound(FilterContext context, CConnectionRecord& record, const CStreamBuffer& data,
                                     DecisionRoad& road, bool tlsHello);
  // The URL of the request `text` begins with; the connection's address
  // stands for a missing Host.
  static std::string RequestUrl(const CConnectionRecord& record, const RequestHead& head);
  // The request in `data` (a head of any method): URL and site on the
  // record, the site question (unless it is one of our own pages), then
  // the rest of the URL's decision (and a POST's body collected).
  Decision<NetAction> DecideRequest(FilterContext& context, CConnectionRecord& record, HttpRequestKind kind,
                                    const std::string& url, const CStreamBuffer& data, DecisionRoad& road);
  // The part of a GET's decision after the site question: bad words and
  // safe search unless the site is blocked, then private data in the URL;
  // with the lists and flags the decision checked.
  void FinishGET(FilterContext& context, CConnectionRecord& record, std::string_view url, bool siteBlocked);
  static bool CheckURLForBadWords(FilterContext& context, CConnectionRecord& record, std::string_view site,
                                  std::string_view url);
  static bool CheckSafeSearch(FilterContext& context, CConnectionRecord& record, std::string_view url);
  // Own pages: below the denied base URL, the information or sign-up site.
  static bool IsOwnSiteURL(const FilterContext& context, std::string_view url);
  // The request in hand asked for one of our own answer pages (below the
  // denied base URL), read without copying the URL.
  static bool UrlIsOwnAnswer(const FilterContext& context, const CConnectionRecord& record);

  CLoginGate& m_loginGate;
  CConnectRules& m_connectRules;
  CPacketRules& m_packets;
  CPostCollector& m_posts;
};

}  // namespace core::service
