// CHttpRequestInspector: each chunk of a connection's data, and how the URL
// of an HTTP request is decided. Outbound, the login gate comes first, then
// the packet rules; a request's URL is put to the client (the site
// question), then searched for bad words and held to safe search, and private
// data in it is reported; a block is recorded on the record as a complete
// "302 Found" answer to the denied page, and the request still goes out.
// Inbound, the server's answer to a blocked request is replaced by that
// recorded answer when it is a success, 403 or 408; a 301 or 302 passes so
// that the browser follows it and its next request is asked about again.
//
// One road, taken two ways: waited (the site question waits for its answer
// on the calling thread) and without waiting (for the relay's loop: the site
// question goes out and the decision finishes when the answer comes; a chunk
// that needs any other question is left to a thread that may wait).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/service/connection/connection_record.h"
#include "core/service/connection/net_action.h"
#include "core/service/connection/stream_buffer.h"
#include "core/service/filter/filter_lists.h"
#include "core/service/filter/filter_part.h"
#include "core/service/filter/http_head.h"

namespace core::service {


// How a decision for a caller that must never wait went.
enum class NoWaitRoad {
  Decided,   // decided on the calling thread: the verdict is given back
  Asking,    // the site question is out; the verdict comes through `done`
  MustWait,  // nothing was done: the chunk needs a question that is waited
             // for (the login gate, packet rules, the protocol monitor, a
             // POST body, a bad word to log); decide it waited, on a thread
             // that may wait
};
using VerdictCallback = std::function<void(NetAction verdict)>;

class CHttpRequestInspector : public CFilterPart {
 public:
  using CFilterPart::CFilterPart;

  // See CFilter's calls of the same names.
  NetAction InspectOutbound(CConnectionRecord& record, const CStreamBuffer& data);
  NoWaitRoad InspectOutboundNoWait(CConnectionRecord& record, const CStreamBuffer& data, NetAction& verdict,
                                   VerdictCallback done);
  // A connection's TLS ClientHello, whole (the login gate, the packet
  // rules, then the encrypted site by its name); waited.
  NetAction InspectTlsHello(CConnectionRecord& record, const CStreamBuffer& data);
  NetAction InspectInbound(CConnectionRecord& record, const CStreamBuffer& data);
  NoWaitRoad InspectInboundNoWait(CConnectionRecord& record, const CStreamBuffer& data, NetAction& verdict);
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
  // The site question of a GET sent without waiting: `done` gets the
  // verdict once the answer came. Null: the question is waited for.
  struct NoWaitAsk {
    VerdictCallback done;
    bool asked = false;  // set when the question went out
  };
  // The outbound chunk's decision, the one road for both ways. `lists`:
  // the generation to decide with; null takes the one in force after the
  // login gate (whose first refresh may bring new lists).
  NetAction DecideOutbound(CConnectionRecord& record, const CStreamBuffer& data, const FilterLists* lists,
                           NoWaitAsk* noWait, bool tlsHello);
  // The URL of the request `text` begins with; the connection's address
  // stands for a missing Host.
  std::string RequestUrl(const CConnectionRecord& record, const RequestHead& head) const;
  // The request in `data` (a head of any method): URL and site on the
  // record, then the URL decided (and a POST's body collected).
  void DecideRequest(CConnectionRecord& record, HttpRequestKind kind, const std::string& url,
                     const CStreamBuffer& data, NoWaitAsk* noWait);
  void DecideGET(CConnectionRecord& record, const std::string& url, NoWaitAsk* noWait);
  // The part of a GET's decision after the site question: bad words and
  // safe search unless the site is blocked, then private data in the URL.
  void FinishGET(CConnectionRecord& record, std::string_view url, bool siteBlocked);
  bool CheckURLForBadWords(CConnectionRecord& record, const FilterLists& lists, std::string_view site,
                           std::string_view url);
  // True when a bad word in the URL would be logged with the client.
  bool UrlHasBadWord(const FilterLists& lists, std::string_view url) const;
  bool CheckSafeSearch(CConnectionRecord& record, const FilterLists& lists, std::string_view url);
};

}  // namespace core::service
