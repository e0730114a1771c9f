// How a chunk of a connection's data is decided, and with it how the URL of
// an HTTP request is decided: the outbound road (login gate, packet rules,
// the request's URL or body, the protocol monitor), the site question, bad
// words, safe search, and the inbound side that puts a recorded answer in
// place of the server's.
#include "core/service/filter/filter_http.h"

#include <span>
#include <string>

#include "common/text/conversions.h"
#include "core/service/filter/filter.h"
#include "core/service/filter/filter_log.h"
#include "core/service/helpers/core_url.h"

namespace core::service {
namespace {

using common::text::AnsiToWide;
using common::text::WideToAnsi;

constexpr std::uint16_t kHttpsPort = 443;
constexpr std::string_view kKeywordReason = "keyword&word=";

}  // namespace

// ---- outbound ----------------------------------------------------------------------

Decision<NetAction> CHttpRequestInspector::InspectOutbound(CConnectionRecord& record, const CStreamBuffer& data,
                                                           DecisionRoad& road) {
  return DecideOutbound(record, data, road, false);
}

Decision<NetAction> CHttpRequestInspector::InspectTlsHello(CConnectionRecord& record, const CStreamBuffer& data,
                                                           DecisionRoad& road) {
  return DecideOutbound(record, data, road, true);
}

std::string CHttpRequestInspector::RequestUrl(const CConnectionRecord& record, const RequestHead& head) const {
  const bool ssl = record.m_port == kHttpsPort;
  // The address stands in only for a request without a Host.
  if (head.form == RequestTargetForm::Absolute || head.form == RequestTargetForm::Authority || !head.host.empty()) {
    return RequestURL(head, ssl, {});
  }
  return RequestURL(head, ssl, AddressHost(WideToAnsi(record.m_address), record.m_port, ssl));
}

Decision<NetAction> CHttpRequestInspector::DecideOutbound(CConnectionRecord& record, const CStreamBuffer& data,
                                                          DecisionRoad& road, bool tlsHello) {
  const std::string& text = data.GetText();
  RequestHead head;
  std::size_t headEnd = 0;
  const bool isRequest = !tlsHello && ParseRequestHead(text, head, headEnd) == RequestHeadStatus::Ok;
  const HttpRequestKind kind = isRequest ? KindOf(head) : HttpRequestKind::None;
  // Every request is decided anew: an answer recorded for an earlier request
  // of the connection (whose server answer passed, a 301, 302 or 404) must
  // not take the place of this one's.
  if (kind != HttpRequestKind::None) record.ClearAnswer();
  const NetAction login = co_await m_filter.LoginGate().OnOutboundData(record, data, road);
  if (login != NetAction_Continue) {
    FilterLog(L"CFilter::InspectOutbound NetAction Continue");
    co_return login;
  }

  // One generation of the lists for the whole decision.
  const CheckedInputs checked{m_filter.Lists(), m_filter.FeatureFlags()};
  if (!checked.FlagSet(FilterFeature_PacketRules)) {
    const bool matched = co_await m_filter.Packets().Match(record, *checked.lists, data, road);
    if (matched) co_return NetAction_BlockAndReset;
  }
  if (tlsHello) {
    // The hello's questions and the server's certificate are waited for.
    const bool offLoop = co_await road.MoveOffLoop();
    if (!offLoop) co_return NetAction_BlockAndReset;
    co_return m_filter.ConnectRules().DecideTlsHello(record, text);
  }
  // A request's decision is recorded and takes effect on the server's answer.
  if (kind != HttpRequestKind::None) {
    const std::string url = RequestUrl(record, head);
    // Never asked about an empty URL: a request whose site cannot be told
    // does not go out.
    if (url.empty()) co_return NetAction_BlockAndReset;
    co_return co_await DecideRequest(record, kind, url, data, checked, road);
  }
  if (record.HasPostData()) {
    m_filter.Posts().Continue(record, data);
    co_return NetAction_Allow;
  }
  if (!checked.FlagSet(FilterFeature_ProtocolMonitoring)) {
    const std::optional<NetAction> monitored =
        co_await m_filter.Packets().Monitor(record, false, *checked.lists, data, road);
    // A connection monitored before keeps going.
    if (monitored && *monitored != NetAction_Continue) co_return *monitored;
  }
  co_return NetAction_Allow;
}

Decision<NetAction> CHttpRequestInspector::DecideRequest(CConnectionRecord& record, HttpRequestKind kind,
                                                         const std::string& url, const CStreamBuffer& data,
                                                         const CheckedInputs& checked, DecisionRoad& road) {
  // A body still being collected ends where the connection's next request
  // begins.
  m_filter.Posts().FinishPending(record);
  record.SetUrl(url);
  if (record.Site().empty()) record.SetSite(GetUrlHost(url));
  // Every method is decided by its URL as a page request is; a POST's body
  // then goes to the private-data search.
  if (IsOwnSiteURL(url)) {
    FilterLogDetailAnsi(L"Denied", url);
  } else {
    const SiteAnswer site = co_await AskSite(record, url, road);
    if (site.block) m_filter.RedirectToDeniedPage(record, url, 0, site.reason);
    FinishGET(record, url, checked, site.block);
  }
  if (kind == HttpRequestKind::Post) m_filter.Posts().Start(record, data);
  co_return NetAction_Allow;
}

Decision<CHttpRequestInspector::SiteAnswer> CHttpRequestInspector::AskSite(const CConnectionRecord& record,
                                                                           const std::string& url,
                                                                           DecisionRoad& road) {
  CMyClientInterface& client = m_filter.Client();
  const auto id = static_cast<LONGLONG>(record.m_id);
  co_return co_await road.Ask<SiteAnswer>(
      [&client, id, &url](auto done) {
        client.ShouldBlockSiteNoWait(id, url, [done = std::move(done)](bool block, std::string reason) mutable {
          done(SiteAnswer{block, std::move(reason)});
        });
      },
      [&client, id, &url] {
        SiteAnswer answer;
        answer.block = client.ShouldBlockSite(id, url, answer.reason);
        return answer;
      });
}

bool CHttpRequestInspector::AskClientAboutSite(CConnectionRecord& record, std::string_view url, std::uint16_t port) {
  std::string reason;
  if (!m_filter.Client().ShouldBlockSite(static_cast<LONGLONG>(record.m_id), url, reason)) return false;
  m_filter.RedirectToDeniedPage(record, url, port, reason);
  return true;
}

void CHttpRequestInspector::FinishGET(CConnectionRecord& record, std::string_view url, const CheckedInputs& checked,
                                      bool siteBlocked) {
  const FilterLists& lists = *checked.lists;
  const CKeywordSearch& keywords = *lists.keywords;
  // The decoded URL is made only for a search that can find something (or
  // will write its lines): most users have no bad words or private data.
  const bool badWords = !siteBlocked && !checked.FlagSet(FilterFeature_KeywordLists);
  const bool privacy = !checked.FlagSet(FilterFeature_PostData) && (!keywords.PrivacyItems().empty() || FilterLogOn());
  const std::string decoded =
      (badWords && !keywords.BadTerms().empty()) || privacy ? PercentDecode(url) : std::string();
  if (!siteBlocked) {
    if (!badWords || !CheckURLForBadWords(record, lists, decoded, url)) CheckSafeSearch(record, lists, url);
  }
  // Private data is looked for also in a request that is blocked.
  if (privacy) m_filter.Posts().ReportPrivacyData(record, lists, url, decoded);
}

bool CHttpRequestInspector::IsOwnSiteURL(std::string_view url) const {
  const FilterSettings& settings = m_filter.Settings();
  return IsUrlBelow(url, m_filter.DeniedBaseUrl()) || IsUrlBelow(url, settings.infoSiteUrl) ||
         IsUrlBelow(url, settings.signupSiteUrl);
}

bool CHttpRequestInspector::CheckURLForBadWords(CConnectionRecord& record, const FilterLists& lists,
                                                std::string_view site, std::string_view url) {
  const CKeywordSearch& keywords = *lists.keywords;
  if (keywords.BadTerms().empty()) return false;
  const std::wstring wideUrl = AnsiToWide(url);
  const std::optional<TermHit> hit = keywords.FindBadWord(wideUrl);
  if (!hit) return false;
  m_filter.RedirectToDeniedPage(record, site, 0, std::string(kKeywordReason) + WideToAnsi(hit->term));
  m_filter.Client().LogBadWord(wideUrl, hit->term);
  return true;
}

// A search of a listed engine that does not search safely is answered with a
// redirect to the same search with the engine's safe-search parameter.
bool CHttpRequestInspector::CheckSafeSearch(CConnectionRecord& record, const FilterLists& lists,
                                            std::string_view url) {
  const SearchTermList& terms = *lists.searchTerms;
  if (terms.empty()) return false;
  const std::optional<std::wstring> rewritten = terms.RewriteSearchURL(AnsiToWide(url));
  if (!rewritten) return false;
  m_filter.RedirectToURL(record, WideToAnsi(*rewritten));
  return true;
}

// ---- inbound ---------------------------------------------------------------------------

Decision<NetAction> CHttpRequestInspector::InspectInbound(CConnectionRecord& record, const CStreamBuffer& data,
                                                          DecisionRoad& road) {
  FilterLog(L"InspectInboundBuffer");
  // The product's own pages answer for themselves.
  if (UrlIsOwnAnswer(record)) co_return NetAction_Allow;
  if (record.m_alwaysAllow) co_return NetAction_Allow;
  FilterLog(L"Checking for blocked Connection");
  NetAction result = CheckBlockedResponse(record, data.GetText());
  if (result == NetAction_Continue && !m_filter.FlagSet(FilterFeature_ProtocolMonitoring)) {
    const std::shared_ptr<const FilterLists> lists = m_filter.Lists();
    const std::optional<NetAction> monitored = co_await m_filter.Packets().Monitor(record, true, *lists, data, road);
    if (monitored) result = *monitored;
  }
  co_return result;
}

bool CHttpRequestInspector::InboundNeedsEveryByte(const CConnectionRecord& record) const {
  // The same order as InspectInbound: what it allows unread first.
  if (UrlIsOwnAnswer(record) || record.m_alwaysAllow) return false;
  const std::int32_t action = record.m_action;
  if (action == NetAction_BlockAndReset || action == NetAction_Redirect) return true;
  if (m_filter.FlagSet(FilterFeature_ProtocolMonitoring)) return false;
  const std::shared_ptr<const FilterLists> lists = m_filter.Lists();
  return record.m_monitored.load() || lists == nullptr || !lists->packetWatch->empty();
}

bool CHttpRequestInspector::UrlIsOwnAnswer(const CConnectionRecord& record) const {
  const std::string& base = m_filter.DeniedBaseUrl();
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
