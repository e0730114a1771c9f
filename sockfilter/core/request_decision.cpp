#include "sockfilter/core/request_decision.h"

#include "core/service/filter/http_head.h"
#include "platform/text/codec.h"

namespace sockfilter {

std::wstring_view BlockReason(std::wstring_view reply) {
  if (reply.size() <= 2) return {};
  std::wstring_view reason = reply.substr(2);
  return reason.substr(0, reason.find(L'#'));
}

std::string RequestDecisions::RequestUrl(const core::service::RequestHead& head, const StreamPeer& peer) {
  using core::service::RequestTargetForm;
  // The address stands in only for a request without a Host.
  const bool named = head.form == RequestTargetForm::Absolute || head.form == RequestTargetForm::Authority ||
                     !head.host.empty();
  return core::service::RequestURL(head, peer.secure, named ? std::string_view() : peer.fallbackHost);
}

RequestVerdict RequestDecisions::Denied(std::string_view url, std::string_view reason) const {
  return RequestVerdict::Answered(DeniedPageAnswer(m_page, url, reason));
}

RequestVerdict RequestDecisions::DecideRequest(const core::service::RequestHead& head, const StreamPeer& peer) {
  const std::string url = RequestUrl(head, peer);
  // A request whose site cannot be told does not go out.
  if (url.empty()) return RequestVerdict::Refused();
  if (core::service::IsUrlBelow(url, m_pageBase)) return RequestVerdict::Passed();
  if (m_mediaPlayerRefused && m_mediaPlayerRefused()) return Denied(url, "iTunes blocked due to admin settings");
  if (!m_client.Reachable()) return Denied(url, "noapp");
  std::wstring reply;
  switch (m_client.MakeRequest(platform::text::Utf8ToWide(url), reply)) {
    case RequestResult::SendFailed:
      return Denied(url, "nosapp");
    case RequestResult::NoReply:
      return Denied(url, "norapp");
    case RequestResult::Answered:
      break;
  }
  if (!reply.empty() && reply.front() == L'Y') return Denied(url, platform::text::WideToUtf8(BlockReason(reply)));
  return RequestVerdict::Passed();
}

}  // namespace sockfilter
