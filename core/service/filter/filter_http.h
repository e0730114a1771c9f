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
#include "core/service/filter/filter_part.h"
#include "core/service/filter/http_head.h"

namespace core::service {


class CHttpRequestInspector : public CFilterPart {
 public:
  using CFilterPart::CFilterPart;

  // An outbound chunk: the login gate, the packet rules, then the request's
  // URL (a request's decision is recorded on the record and takes effect
  // on the server's answer), a POST's body, or the protocol monitor.
  Decision<NetAction> InspectOutbound(CConnectionRecord& record, const CStreamBuffer& data, DecisionRoad& road);
  // A connection's TLS ClientHello, whole (the login gate, the packet
  // rules, then the encrypted site by its name, off the loop).
  Decision<NetAction> InspectTlsHello(CConnectionRecord& record, const CStreamBuffer& data, DecisionRoad& road);
  // An inbound chunk: a blocked request's recorded answer, or the protocol
  // monitor.
  Decision<NetAction> InspectInbound(CConnectionRecord& record, const CStreamBuffer& data, DecisionRoad& road);
  // Whether InspectInbound may act on any inbound byte of the connection
  // as it stands (a blocked request's answer, protocol monitoring or the
  // packet watches); false when every later chunk would be allowed unread,
  // so an answer's body may pass without it.
  bool InboundNeedsEveryByte(const CConnectionRecord& record) const;

  // The site question, waited for: true (block) after recording the
  // denied-page answer for `port`.
  bool AskClientAboutSite(CConnectionRecord& record, std::string_view url, std::uint16_t port);
  // What the server's answer to the request in hand becomes.
  NetAction CheckBlockedResponse(CConnectionRecord& record, std::string_view response);
  // Own pages: below the denied base URL, the information or sign-up site.
  bool IsOwnSiteURL(std::string_view url) const;
  // The request in hand asked for one of our own answer pages (below the
  // denied base URL), read without copying the URL.
  bool UrlIsOwnAnswer(const CConnectionRecord& record) const;

 private:
  // What a request's decision is checked against: one generation of the
  // lists and the feature flags, read once after the login gate (whose
  // first refresh may bring new lists). A decision whose site answer comes
  // later finishes with these, not with what a refresh brought in between.
  struct CheckedInputs {
    std::shared_ptr<const FilterLists> lists;
    std::uint64_t features = 0;
    bool FlagSet(std::uint64_t bit) const { return (features & bit) != 0; }
  };
  // The site question's answer.
  struct SiteAnswer {
    bool block = false;
    std::string reason;
  };
  Decision<NetAction> DecideOutbound(CConnectionRecord& record, const CStreamBuffer& data, DecisionRoad& road,
                                     bool tlsHello);
  // The URL of the request `text` begins with; the connection's address
  // stands for a missing Host.
  std::string RequestUrl(const CConnectionRecord& record, const RequestHead& head) const;
  // The request in `data` (a head of any method): URL and site on the
  // record, the site question (unless it is one of our own pages), then
  // the rest of the URL's decision (and a POST's body collected).
  Decision<NetAction> DecideRequest(CConnectionRecord& record, HttpRequestKind kind, const std::string& url,
                                    const CStreamBuffer& data, const CheckedInputs& checked, DecisionRoad& road);
  // The site question, with a callback on the loop, else waited.
  Decision<SiteAnswer> AskSite(const CConnectionRecord& record, const std::string& url, DecisionRoad& road);
  // The part of a GET's decision after the site question: bad words and
  // safe search unless the site is blocked, then private data in the URL.
  void FinishGET(CConnectionRecord& record, std::string_view url, const CheckedInputs& checked, bool siteBlocked);
  bool CheckURLForBadWords(CConnectionRecord& record, const FilterLists& lists, std::string_view site,
                           std::string_view url);
  bool CheckSafeSearch(CConnectionRecord& record, const FilterLists& lists, std::string_view url);
};

}  // namespace core::service
