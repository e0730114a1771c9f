// How a chunk of a connection's data is decided, and with it how the URL of
// an HTTP request is decided: the outbound road (login gate, packet rules,
// the request's URL or body, the protocol monitor), the site question, bad
// words, safe search, and the inbound side that puts a recorded answer in
// place of the server's.
#include "core/service/filter/filter_http.h"

#include <span>
#include <string>
#include <utility>

#include "common/text/conversions.h"
#include "core/service/client/my_client_interface.h"
#include "core/service/filter/filter_connect.h"
#include "core/service/filter/filter_login.h"
#include "core/service/filter/filter_packets.h"
#include "core/service/filter/filter_post.h"
#include "core/service/filter/filter_log.h"
#include "core/service/filter/site_question.h"
#include "core/service/helpers/core_url.h"

namespace core::service {
namespace {

using common::text::AnsiToWide;
using common::text::WideToAnsi;

constexpr std::uint16_t kHttpsPort = 443;
constexpr std::string_view kKeywordReason = "keyword&word=";

}  // namespace

// ---- outbound ----------------------------------------------------------------------

Decision<NetAction> CHttpRequestInspector::InspectOutbound(FilterContext context, CConnectionRecord& record,
                                                           const CStreamBuffer& data, DecisionRoad& road) {
  return DecideOutbound(std::move(context), record, data, road, false);
}

Decision<NetAction> CHttpRequestInspector::InspectTlsHello(FilterContext context, CConnectionRecord& record,
                                                           const CStreamBuffer& data, DecisionRoad& road) {
  return DecideOutbound(std::move(context), record, data, road, true);
}

std::string CHttpRequestInspector::RequestUrl(const CConnectionRecord& record, const RequestHead& head) {
  const bool ssl = record.m_port == kHttpsPort;
  // The address stands in only for a request without a Host.
  if (head.form == RequestTargetForm::Absolute || head.form == RequestTargetForm::Authority || !head.host.empty()) {
    return RequestURL(head, ssl, {});
  }
  return RequestURL(head, ssl, AddressHost(WideToAnsi(record.m_address), record.m_port, ssl));
}

Decision<NetAction> CHttpRequestInspector::DecideOutbound(FilterContext context, CConnectionRecord& record,
                                                          const CStreamBuffer& data, DecisionRoad& road,
                                                          bool tlsHello) {
  const std::string_view text = data.GetText();
  RequestHead head;
  std::size_t headEnd = 0;
  const bool isRequest = !tlsHello && ParseRequestHead(text, head, headEnd) == RequestHeadStatus::Ok;
  const HttpRequestKind kind = isRequest ? KindOf(head) : HttpRequestKind::None;
  // Every request is decided anew: an answer recorded for an earlier request
  // of the connection (whose server answer passed, a 301, 302 or 404) must
  // not take the place of this one's.
  if (kind != HttpRequestKind::None) record.ClearAnswer();
  const NetAction login = co_await m_loginGate.OnOutboundData(context, record, data, road);
  if (login != NetAction_Continue) {
    FilterLog(L"CFilter::InspectOutbound NetAction Continue");
    co_return login;
  }

  // The context's first read of the lists and flags: after the gate, whose
  // first refresh may have brought them; the decision keeps them.
  if (!context.FlagSet(FilterFeature_PacketRules)) {
    const bool matched = co_await m_packets.Match(context, record, data, road);
    if (matched) co_return NetAction_BlockAndReset;
  }
  if (tlsHello) co_return co_await m_connectRules.DecideTlsHello(context, record, text, road);
  // A request's decision is recorded and takes effect on the server's answer.
  if (kind != HttpRequestKind::None) {
    const std::string url = RequestUrl(record, head);
    // Never asked about an empty URL: a request whose site cannot be told
    // does not go out.
    if (url.empty()) co_return NetAction_BlockAndReset;
    co_return co_await DecideRequest(context, record, kind, url, data, road);
  }
  if (record.HasPostData()) {
    m_posts.Continue(context, record, data);
    co_return NetAction_Allow;
  }
  if (!context.FlagSet(FilterFeature_ProtocolMonitoring)) {
    const std::optional<NetAction> monitored = co_await m_packets.Monitor(context, record, false, data, road);
    // A connection monitored before keeps going.
    if (monitored && *monitored != NetAction_Continue) co_return *monitored;
  }
  co_return NetAction_Allow;
}

Decision<NetAction> CHttpRequestInspector::DecideRequest(FilterContext& context, CConnectionRecord& record,
                                                         HttpRequestKind kind, const std::string& url,
                                                         const CStreamBuffer& data, DecisionRoad& road) {
  // A body still being collected ends where the connection's next request
  // begins.
  m_posts.FinishPending(context, record);
  record.SetRequestUrl(url);
  // Every method is decided by its URL as a page request is; a POST's body
  // then goes to the private-data search.
  if (IsOwnSiteURL(context, url)) {
    FilterLogDetailAnsi(L"Denied", url);
  } else {
    const SiteAnswer site = co_await AskSite(context.Client(), record, url, road);
    if (site.block) context.Answers().RedirectToDeniedPage(record, url, 0, site.reason);
    FinishGET(context, record, url, site.block);
  }
  if (kind == HttpRequestKind::Post) m_posts.Start(context, record, data);
  co_return NetAction_Allow;
}

void CHttpRequestInspector::FinishGET(FilterContext& context, CConnectionRecord& record, std::string_view url,
                                      bool siteBlocked) {
  const CKeywordSearch& keywords = *context.Lists().keywords;
  // The decoded URL is made only for a search that can find something (or
  // will write its lines): most users have no bad words or private data.
  const bool badWords = !siteBlocked && !context.FlagSet(FilterFeature_KeywordLists);
  const bool privacy = !context.FlagSet(FilterFeature_PostData) && (!keywords.PrivacyItems().empty() || FilterLogOn());
  const std::string decoded =
      (badWords && !keywords.BadTerms().empty()) || privacy ? PercentDecode(url) : std::string();
  if (!siteBlocked) {
    if (!badWords || !CheckURLForBadWords(context, record, decoded, url)) CheckSafeSearch(context, record, url);
  }
  // Private data is looked for also in a request that is blocked.
  if (privacy) m_posts.ReportPrivacyData(context, record, url, decoded);
}

bool CHttpRequestInspector::IsOwnSiteURL(const FilterContext& context, std::string_view url) {
  const FilterSettings& settings = context.Settings();
  return IsUrlBelow(url, context.DeniedBaseUrl()) || IsUrlBelow(url, settings.infoSiteUrl) ||
         IsUrlBelow(url, settings.signupSiteUrl);
}

bool CHttpRequestInspector::CheckURLForBadWords(FilterContext& context, CConnectionRecord& record,
                                                std::string_view site, std::string_view url) {
  const CKeywordSearch& keywords = *context.Lists().keywords;
  if (keywords.BadTerms().empty()) return false;
  const std::wstring wideUrl = AnsiToWide(url);
  const std::optional<TermHit> hit = keywords.FindBadWord(wideUrl);
  if (!hit) return false;
  context.Answers().RedirectToDeniedPage(record, site, 0, std::string(kKeywordReason) + WideToAnsi(hit->term));
  context.Client().LogBadWord(wideUrl, hit->term);
  return true;
}

// A search of a listed engine that does not search safely is answered with a
// redirect to the same search with the engine's safe-search parameter.
bool CHttpRequestInspector::CheckSafeSearch(FilterContext& context, CConnectionRecord& record, std::string_view url) {
  const SearchTermList& terms = *context.Lists().searchTerms;
  if (terms.empty()) return false;
  const std::optional<std::wstring> rewritten = terms.RewriteSearchURL(AnsiToWide(url));
  if (!rewritten) return false;
  context.Answers().RedirectToURL(record, WideToAnsi(*rewritten));
  return true;
}

// ---- inbound ---------------------------------------------------------------------------

Decision<NetAction> CHttpRequestInspector::InspectInbound(FilterContext context, CConnectionRecord& record,
                                                          const CStreamBuffer& data, DecisionRoad& road) {
  FilterLog(L"InspectInboundBuffer");
  // The product's own pages answer for themselves.
  if (UrlIsOwnAnswer(context, record)) co_return NetAction_Allow;
  if (record.m_alwaysAllow) co_return NetAction_Allow;
  FilterLog(L"Checking for blocked Connection");
  NetAction result = CheckBlockedResponse(record, data.GetText());
  if (result == NetAction_Continue && !context.FlagSet(FilterFeature_ProtocolMonitoring)) {
    const std::optional<NetAction> monitored = co_await m_packets.Monitor(context, record, true, data, road);
    if (monitored) result = *monitored;
  }
  co_return result;
}

bool CHttpRequestInspector::InboundNeedsEveryByte(FilterContext& context, const CConnectionRecord& record) {
  // The same order as InspectInbound: what it allows unread first.
  if (UrlIsOwnAnswer(context, record) || record.m_alwaysAllow) return false;
  const std::int32_t action = record.m_action;
  if (action == NetAction_BlockAndReset || action == NetAction_Redirect) return true;
  if (context.FlagSet(FilterFeature_ProtocolMonitoring)) return false;
  return record.m_monitored.load() || !context.Lists().packetWatch->empty();
}

bool CHttpRequestInspector::UrlIsOwnAnswer(const FilterContext& context, const CConnectionRecord& record) {
  const std::string& base = context.DeniedBaseUrl();
  return record.TestUrl([&base](std::string_view url) { return IsUrlBelow(url, base); });
}

NetAction CHttpRequestInspector::CheckBlockedResponse(CConnectionRecord& record, std::string_view response) {
  const std::int32_t action = record.m_action;
  if (action != NetAction_BlockAndReset && action != NetAction_Redirect) return NetAction_Continue;
  FilterLogLazy([&] { return L"This connection is marked to be blocked " + record.Dump(); });
  if (record.m_alwaysAllow) return NetAction_Allow;

  switch (record.m_type.load()) {
    case CR_WebRequest:
    case CR_SafeSearch:
      // Only the status line of the answer counts: a status text anywhere
      // else (a header, the body) says nothing about this answer.
      switch (ClassifyHttpResponse(response)) {
        case HttpResponseStatus::Redirect:
          return NetAction_Allow;
        case HttpResponseStatus::Replaceable:
          // The recorded answer goes in place of this one; the rest of the
          // connection then passes.
          record.m_alwaysAllow = true;
          return static_cast<NetAction>(action);
        default:
          return NetAction_Continue;
      }
    case CR_PacketFilter:
    case CR_ProtocolNotLoggedIn:
      return static_cast<NetAction>(action);
    default:
      return NetAction_Continue;
  }
}

}  // namespace core::service
