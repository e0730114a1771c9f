#include "sockfilter/core/request_decision.h"

#include "core/service/connection/tls_client_hello.h"
#include "core/service/filter/http_head.h"
#include "platform/text/ascii_case.h"
#include "platform/text/codec.h"
#include "sockfilter/core/list_matching.h"

namespace sockfilter {

using platform::text::Utf8ToWide;
using platform::text::WideToUtf8;

// A POST body on its way out, searched for private data once complete.
class PostCollection final : public StreamNotes {
 public:
  std::wstring url;
  std::string body;
  std::uint64_t declared = 0;  // Content-Length
  bool chunked = false;
  bool active = false;

  // Complete: the declared length (or the bound) is reached, or a chunked
  // body's last chunk went.
  bool Complete() const {
    if (body.size() >= RequestDecisions::kMaxPostCollect) return true;
    if (chunked) return body.ends_with("0\r\n\r\n");
    return body.size() >= declared;
  }
};

std::shared_ptr<const UserLists> ListsSource::Current() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::int64_t now = m_clock();
  if (m_lists == nullptr || now - m_fetchedMs >= kMaxAgeMs || now < m_fetchedMs) {
    m_lists = std::make_shared<const UserLists>(m_fetch());
    m_fetchedMs = now;
  }
  return m_lists;
}

void ListsSource::Expire() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lists.reset();
}

std::wstring_view BlockReason(std::wstring_view reply) {
  if (reply.size() <= 2) return {};
  std::wstring_view reason = reply.substr(2);
  return reason.substr(0, reason.find(L'#'));
}

std::string RequestDecisions::RequestUrl(const core::service::RequestHead& head, const StreamPeer& peer) {
  using core::service::RequestTargetForm;
  // The address stands in only for a request without a Host.
  const bool named =
      head.form == RequestTargetForm::Absolute || head.form == RequestTargetForm::Authority || !head.host.empty();
  return core::service::RequestURL(head, peer.secure, named ? std::string_view() : peer.fallbackHost);
}

RequestVerdict RequestDecisions::Denied(std::string_view url, std::string_view reason) const {
  return RequestVerdict::Answered(DeniedPageAnswer(m_page, url, reason));
}

RequestVerdict RequestDecisions::DecideRequest(const core::service::RequestHead& head, const StreamPeer& peer,
                                               std::unique_ptr<StreamNotes>& notes) {
  const std::string url = RequestUrl(head, peer);
  // A request whose site cannot be told does not go out.
  if (url.empty()) return RequestVerdict::Refused();
  if (core::service::IsUrlBelow(url, m_pageBase)) return RequestVerdict::Passed();
  const std::shared_ptr<const UserLists> lists = m_lists != nullptr ? m_lists->Current() : nullptr;
  RequestVerdict verdict = DecideUrl(url, lists.get(), false);
  if (verdict.kind == RequestVerdict::Kind::Pass && head.method == "POST") StartPost(head, url, notes);
  return verdict;
}

RequestVerdict RequestDecisions::DecideUrl(const std::string& url, const UserLists* lists, bool encrypted) {
  if (m_mediaPlayerRefused && m_mediaPlayerRefused()) return Denied(url, "iTunes blocked due to admin settings");
  if (!m_client.Reachable()) return Denied(url, "noapp");
  const std::wstring wideUrl = Utf8ToWide(url);
  std::optional<TermHit> badWord;
  if (lists != nullptr && !lists->badWords.empty()) {
    badWord =
        MatchKeywords(lists->badWords, wideUrl.find(L'%') != std::wstring::npos ? PercentDecodeWide(wideUrl) : wideUrl);
  }
  std::wstring reply;
  switch (m_client.MakeRequest(wideUrl, reply)) {
    case RequestResult::SendFailed:
      return Denied(url, "nosapp");
    case RequestResult::NoReply:
      return Denied(url, "norapp");
    case RequestResult::Answered:
      break;
  }
  if (!reply.empty() && reply.front() == L'Y') return Denied(url, WideToUtf8(BlockReason(reply)));
  if (badWord) {
    std::wstring report = L"PX:logbadword " + badWord->term + L'\u0001' + wideUrl;
    std::wstring ignored;
    m_client.MakeRequest(report, ignored);
    std::string reason = "keyword&word=" + WideToUtf8(badWord->term);
    if (reason.size() > kMaxKeywordReason) reason.resize(kMaxKeywordReason);
    return Denied(url, reason);
  }
  if (lists != nullptr && !encrypted) {
    if (const std::optional<std::wstring> safe = SafeSearchUrl(lists->searchTerms, wideUrl)) {
      std::string answer = SearchRedirectAnswer(WideToUtf8(*safe));
      if (!answer.empty()) return RequestVerdict::Answered(std::move(answer));
    }
  }
  return RequestVerdict::Passed();
}

bool RequestDecisions::CategorizeEncrypted() {
  std::wstring reply;
  if (m_client.MakeRequest(L"PX:categorizessl", reply) != RequestResult::Answered) return true;
  const std::wstring_view answer = std::wstring_view(reply).substr(0, reply.find(L'!'));
  return !(answer.size() >= 4 && platform::text::EqualsNoCase(answer, std::wstring_view(L"PX:N")));
}

RequestVerdict RequestDecisions::DecideTlsHello(std::string_view hello, const StreamPeer& peer) {
  core::service::TlsClientHello read;
  // The framer hands over only hellos it could read whole.
  if (core::service::ReadTlsClientHello(hello, read) != core::service::TlsHelloStatus::Complete) {
    return RequestVerdict::Refused();
  }
  if (!m_client.Reachable()) return RequestVerdict::EncryptedBlocked();
  if (!CategorizeEncrypted()) return RequestVerdict::Passed();
  const std::shared_ptr<const UserLists> lists = m_lists != nullptr ? m_lists->Current() : nullptr;
  const auto blocked = [&](const std::string& host) {
    return DecideUrl("https://" + host + "/", lists.get(), true).kind != RequestVerdict::Kind::Pass;
  };
  if (blocked(peer.fallbackHost)) return RequestVerdict::EncryptedBlocked();
  if (!read.serverName.empty()) {
    std::string named = read.serverName;
    if (peer.port != 443) named += ":" + std::to_string(peer.port);
    if (named != peer.fallbackHost && blocked(named)) return RequestVerdict::EncryptedBlocked();
  }
  return RequestVerdict::Passed();
}

void RequestDecisions::EncryptedSiteBlocked(const StreamPeer&) {
  if (!m_client.Reachable()) return;
  std::wstring ignored;
  m_client.MakeRequest(L"PX:notifysslblock", ignored);
}

void RequestDecisions::StartPost(const core::service::RequestHead& head, const std::string& url,
                                 std::unique_ptr<StreamNotes>& notes) {
  if (notes == nullptr) notes = std::make_unique<PostCollection>();
  auto& post = static_cast<PostCollection&>(*notes);
  // A body still collected is as complete as it gets.
  if (post.active && !post.body.empty()) SearchPost(post);
  post.active = head.chunked || (head.hasLength && head.length > 0);
  post.url = Utf8ToWide(url);
  post.body.clear();
  post.declared = head.length;
  post.chunked = head.chunked;
}

void RequestDecisions::Sent(std::string_view bytes, bool body, std::unique_ptr<StreamNotes>& notes) {
  if (!body || notes == nullptr) return;
  auto& post = static_cast<PostCollection&>(*notes);
  if (!post.active) return;
  post.body.append(bytes.substr(0, kMaxPostCollect - post.body.size()));
  if (post.Complete()) {
    SearchPost(post);
    post.active = false;
    post.body.clear();
  }
}

void RequestDecisions::SearchPost(PostCollection& post) {
  if (m_lists == nullptr || post.url.empty()) return;
  const std::shared_ptr<const UserLists> lists = m_lists->Current();
  if (lists->privacyItems.empty()) return;
  std::string text = post.body;
  if (!post.chunked && text.size() > post.declared) text.resize(static_cast<std::size_t>(post.declared));
  std::wstring wide = Utf8ToWide(text);
  if (wide.find(L'%') != std::wstring::npos) wide = PercentDecodeWide(wide);
  const std::vector<PrivacyHit> hits = MatchPrivacyData(*lists, wide);
  if (hits.empty() || !m_client.Reachable()) return;
  for (const PrivacyHit& hit : hits) {
    std::wstring ignored;
    m_client.MakeRequest(L"PX:logpostdata " + post.url + L'\u0001' + hit.name + L'\u0001' + hit.value, ignored);
  }
}

}  // namespace sockfilter
