// The filter's decisions for a caller that must never wait (the relay's
// loop): what can be decided at once is, a page request (GET) goes as far as
// its site question and finishes when the answer comes, and a chunk that
// needs a question that is waited for is left to a thread that may wait.
// The checks here mirror where the ordinary decisions ask the client; a
// decision taken on this road is the ordinary one, step for step.
#include <span>
#include <string>

#include "common/text/conversions.h"
#include "core/service/filter/filter.h"
#include "core/service/filter/filter_log.h"
#include "core/service/filter/http_head.h"
#include "core/service/helpers/core_url.h"

namespace core::service {
namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;

std::span<const std::uint8_t> Bytes(const CStreamBuffer& data) {
  return {data.data(), static_cast<std::size_t>(data.length())};
}

}  // namespace

bool CFilter::LoginGateAsksNothing(const CConnectionRecord& record, const CStreamBuffer& data, std::uint16_t port) {
  if (record.m_alwaysAllow) {
    // Only the metro browser's login form goes to the client.
    return port != kHttpPort ||
           !(IsUrlBelow(record.Url(), deniedBaseUrl_) && data.GetText().starts_with("GET /browserlogin.php?"));
  }
  const std::int32_t state = client_->CachedClientState();
  if (state != ClientState_LoggedIn && state != ClientState_Disabled) return false;
  // The first refresh fetches the lists; a refresh claimed by another
  // decision is not waited for.
  return refreshed_.load() || firstRefreshClaimed_.load();
}

bool CFilter::PacketsWouldAsk(const CConnectionRecord& record, const FilterLists& lists, const CStreamBuffer& data) {
  const auto bytes = Bytes(data);
  if (!Feature(FilterFeature_PacketRules) && FindMatchingRule(*lists.packetRules, bytes) < lists.packetRules->size()) {
    return true;
  }
  if (Feature(FilterFeature_ProtocolMonitoring)) return false;
  return record.m_monitored.load() || FindMatchingRule(*lists.packetWatch, bytes) < lists.packetWatch->size();
}

bool CFilter::UrlHasBadWord(const FilterLists& lists, std::string_view url) {
  if (Feature(FilterFeature_KeywordLists)) return false;
  const CKeywordSearch& keywords = *lists.keywords;
  return !keywords.BadTerms().empty() && keywords.FindBadWord(common::text::AnsiToWide(url)).has_value();
}

CFilter::NoWaitRoad CFilter::InspectOutboundNoWait(const ConnectionRecordPtr& record, const CStreamBuffer& data,
                                                   NetAction& verdict, VerdictCallback done) {
  const ConnectionRecordPtr rec = Decided(record);
  const std::uint16_t port = rec->m_port;
  const std::shared_ptr<const FilterLists> lists = Lists();
  if (!LoginGateAsksNothing(*rec, data, port) || PacketsWouldAsk(*rec, *lists, data)) return NoWaitRoad::MustWait;
  const std::string& text = data.GetText();
  const HttpRequestKind kind = ClassifyHttpRequest(text);
  if (kind == HttpRequestKind::Post) return NoWaitRoad::MustWait;
  if (kind == HttpRequestKind::None) {
    // A body still being collected goes to the client's POST log.
    if (rec->HasPostData()) return NoWaitRoad::MustWait;
    verdict = InspectOutbound(rec, data);
    return NoWaitRoad::Decided;
  }
  if (rec->m_alwaysAllow) {
    verdict = InspectOutbound(rec, data);
    return NoWaitRoad::Decided;
  }
  const std::string url = RebuildRequestURL(text, port == kHttpsPort);
  if (UrlHasBadWord(*lists, url)) return NoWaitRoad::MustWait;

  // InspectOutbound's steps up to the site question.
  DecisionLogScope logScope;
  rec->ClearAnswer();
  const NetAction login = HandleInspectOutboundLogin(rec, data, rec->m_address, port);
  if (login != NetAction_Continue) {
    FilterLog(L"CFilter::InspectOutbound NetAction Continue");
    verdict = login;
    return NoWaitRoad::Decided;
  }
  if (!Feature(FilterFeature_PacketRules) && MatchPacketRules(rec, *lists, data)) {
    verdict = NetAction_BlockAndReset;
    return NoWaitRoad::Decided;
  }
  FinishPendingPOST(rec);
  rec->SetUrl(url);
  if (rec->Site().empty()) rec->SetSite(GetUrlHost(url));
  verdict = NetAction_Allow;
  if (IsOwnSiteURL(url)) {
    FilterLogDetailAnsi(L"Denied", url);
    return NoWaitRoad::Decided;
  }
  client_->ShouldBlockSiteNoWait(
      static_cast<LONGLONG>(rec->m_id), url,
      [this, rec, url, done = std::move(done)](bool block, std::string reason) {
        {
          DecisionLogScope answerScope;
          if (block) RedirectToDeniedPage(rec, url, 0, reason);
          FinishHttpGET(rec, url, block);
        }
        // A request's decision is recorded and takes effect on the
        // server's answer.
        done(NetAction_Allow);
      });
  return NoWaitRoad::Asking;
}

CFilter::NoWaitRoad CFilter::InspectInboundNoWait(const ConnectionRecordPtr& record, const CStreamBuffer& data,
                                                  NetAction& verdict) {
  const ConnectionRecordPtr rec = Decided(record);
  if (!Feature(FilterFeature_ProtocolMonitoring)) {
    const std::shared_ptr<const FilterLists> lists = Lists();
    if (rec->m_monitored.load() ||
        FindMatchingRule(*lists->packetWatch, Bytes(data)) < lists->packetWatch->size()) {
      return NoWaitRoad::MustWait;
    }
  }
  verdict = InspectInbound(rec, data);
  return NoWaitRoad::Decided;
}

}  // namespace core::service
