// The data side of the filter: each outbound chunk's HTTP request is put to
// the client, a block is recorded on the connection record as a complete
// answer, and that answer replaces the server's when it comes back.
#include <string>

#include "common/text/conversions.h"
#include "core/service/filter/filter.h"
#include "core/service/filter/filter_log.h"
#include "core/service/filter/http_head.h"
#include "core/service/filter/redirect_answers.h"
#include "core/service/helpers/core_url.h"

namespace core::service {
namespace {

constexpr std::uint16_t kHttpsPort = 443;

}  // namespace

NetAction CFilter::InspectOutbound(const ConnectionRecordPtr& record, const CStreamBuffer& data) {
  const ConnectionRecordPtr rec = Decided(record);
  return InspectOutbound(rec, rec->m_id, data, rec->m_address, rec->m_port);
}

NetAction CFilter::InspectOutbound(const ConnectionRecordPtr& record, std::uint64_t id, const CStreamBuffer& data,
                                   std::wstring_view address, std::uint16_t port) {
  DecisionLogScope logScope;
  const ConnectionRecordPtr rec = Decided(record);
  // Every request is decided anew: an answer recorded for an earlier request
  // of the connection (whose server answer passed, a 301, 302 or 404) must
  // not take the place of this one's.
  if (ClassifyHttpRequest(data.GetText()) != HttpRequestKind::None) rec->ClearAnswer();
  const NetAction login = HandleInspectOutboundLogin(rec, data, address, port);
  if (login != NetAction_Continue) {
    FilterLog(L"CFilter::InspectOutbound NetAction Continue");
    return login;
  }

  // One generation of the lists for the whole decision.
  const std::shared_ptr<const FilterLists> lists = Lists();
  if (!Feature(FilterFeature_PacketRules) && MatchPacketRules(rec, *lists, data)) return NetAction_BlockAndReset;
  // A request's decision is recorded and takes effect on the server's answer.
  if (InspectHttpRequest(rec, id, data, port)) return NetAction_Allow;
  if (rec->HasPostData()) {
    CheckForContinuedPOSTData(rec, data);
    return NetAction_Allow;
  }
  if (!Feature(FilterFeature_ProtocolMonitoring)) {
    NetAction result = NetAction_Allow;
    if (MonitorConnection(rec, id, false, data, result)) return result;
  }
  return NetAction_Allow;
}

bool CFilter::InspectHttpRequest(const ConnectionRecordPtr& record, std::uint64_t id, const CStreamBuffer& data,
                                 std::uint16_t port) {
  const std::string& text = data.GetText();
  const HttpRequestKind kind = ClassifyHttpRequest(text);
  if (kind == HttpRequestKind::None) return false;
  // A body still being collected ends where the connection's next request
  // begins.
  FinishPendingPOST(record);
  const std::string url = RebuildRequestURL(text, port == kHttpsPort);
  record->SetUrl(url);
  if (record->Site().empty()) record->SetSite(GetUrlHost(url));
  if (kind == HttpRequestKind::Post) {
    InspectHttpPOST(record, id, url, data);
  } else {
    InspectHttpGET(record, id, url);
  }
  return true;
}

void CFilter::InspectHttpGET(const ConnectionRecordPtr& record, std::uint64_t id, std::string_view url) {
  if (IsOwnSiteURL(url)) {
    FilterLogDetailAnsi(L"Denied", url);
    return;
  }
  FinishHttpGET(record, url, AskClientAboutSite(record, id, url, 0));
}

void CFilter::FinishHttpGET(const ConnectionRecordPtr& record, std::string_view url, bool siteBlocked) {
  const std::shared_ptr<const FilterLists> lists = Lists();
  const std::string decoded = PercentDecode(url);
  if (!siteBlocked) {
    if (Feature(FilterFeature_KeywordLists) || !CheckURLForBadWords(record, *lists, decoded, url)) {
      CheckSafeSearch(record, *lists, url);
    }
  }
  // Private data is looked for also in a request that is blocked.
  if (!Feature(FilterFeature_PostData)) InspectForPrivacyData(record, *lists, url, decoded);
}

bool CFilter::IsOwnSiteURL(std::string_view url) const {
  return IsUrlBelow(url, deniedBaseUrl_) || IsUrlBelow(url, settings_.infoSiteUrl) ||
         IsUrlBelow(url, settings_.signupSiteUrl);
}

bool CFilter::AskClientAboutSite(const ConnectionRecordPtr& record, std::uint64_t id, std::string_view url,
                                 std::uint16_t port) {
  std::string reason;
  if (!client_->ShouldBlockSite(static_cast<LONGLONG>(id), url, reason)) return false;
  RedirectToDeniedPage(record, url, port, reason);
  return true;
}

void CFilter::RedirectToDeniedPage(const ConnectionRecordPtr& record, std::string_view site, std::uint16_t port,
                                   std::string_view reason) {
  const std::string page = DeniedPageUrl();
  const std::string locale = Locale();
  const std::string brand = Brand();
  const std::string affId = AffID();
  const std::string answer = BuildDeniedPageAnswer({page, locale, brand, affId}, site, reason);
  Decided(record)->SetRedirectStream(NetAction_Redirect, CR_WebRequest, answer, port, reason);
}

void CFilter::RedirectToLoginPage(const ConnectionRecordPtr& record, std::string_view site, std::uint16_t port) {
  const std::string page = LoginPageUrl();
  const std::string locale = Locale();
  const std::string brand = Brand();
  const std::string affId = AffID();
  const std::string answer = BuildLoginPageAnswer({page, locale, brand, affId}, site);
  Decided(record)->SetRedirectStream(NetAction_Redirect, CR_WebRequest, answer, port, "");
}

void CFilter::RedirectToURL(const ConnectionRecordPtr& record, std::string_view url) {
  Decided(record)->SetRedirectStream(NetAction_Redirect, CR_SafeSearch, BuildPlainRedirectAnswer(url), 0, "");
}

NetAction CFilter::InspectInbound(const ConnectionRecordPtr& record, const CStreamBuffer& data) {
  const ConnectionRecordPtr rec = Decided(record);
  return InspectInbound(rec, rec->m_id, data, rec->m_port);
}

NetAction CFilter::InspectInbound(const ConnectionRecordPtr& record, std::uint64_t id, const CStreamBuffer& data,
                                  std::uint16_t) {
  DecisionLogScope logScope;
  const ConnectionRecordPtr rec = Decided(record);
  FilterLog(L"InspectInboundBuffer");
  // The product's own pages answer for themselves.
  if (IsUrlBelow(rec->Url(), deniedBaseUrl_)) return NetAction_Allow;
  if (rec->m_alwaysAllow) return NetAction_Allow;
  FilterLog(L"Checking for blocked Connection");
  NetAction result = CheckBlockedResponse(rec, data.GetText());
  if (result == NetAction_Continue && !Feature(FilterFeature_ProtocolMonitoring)) {
    MonitorConnection(rec, id, true, data, result);
  }
  return result;
}

NetAction CFilter::CheckBlockedResponse(const ConnectionRecordPtr& record, std::string_view response) {
  const ConnectionRecordPtr rec = Decided(record);
  const std::int32_t action = rec->m_action;
  if (action != NetAction_BlockAndReset && action != NetAction_Redirect) return NetAction_Continue;
  FilterLogLazy([&] { return L"This connection is marked to be blocked " + rec->Dump(); });
  if (rec->m_alwaysAllow) return NetAction_Allow;

  switch (rec->m_type.load()) {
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
          rec->m_alwaysAllow = true;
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
