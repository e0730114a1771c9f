// The decision on each HTTP request a filtered program sends: the URL the
// server will serve (as the core rebuilds it), tested against the user's
// bad words and asked about to the user's client, and the answer the
// program reads when it is stopped (the denied page), or, for a search of
// an engine held to safe search, the redirect to its safe form. Requests
// below the denied page itself always pass. A POST's body is collected as
// it goes out and searched for the user's private data, which is reported
// to the client ("PX:logpostdata"), never stopped.
//
// An encrypted connection is decided on its TLS ClientHello, before the
// hello leaves, when the client wants encrypted sites categorised
// ("PX:categorizessl" answered anything but "PX:N"): by its address
// ("https://<address>/", as a request to it without a Host would be asked
// about) and, when the hello names a server, by that name too, so that a
// blocked site on a shared address is still known. A blocked one is never
// sent; at the program's first receive the user is told once
// ("PX:notifysslblock"), and every call on it fails.
//
// Reasons the filter gives itself: "noapp" (the client cannot be reached),
// "nosapp" (the question could not be sent), "norapp" (no answer came),
// "iTunes blocked due to admin settings" (a media player was refused
// before) and "keyword&word=<word>" (a bad word in the URL, reported with
// "PX:logbadword"). A client's answer "Y <reason>#..." stops the request with
// that reason, before a bad word's; any other answer lets it go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sockfilter/core/client_link.h"
#include "sockfilter/core/denied_page.h"
#include "sockfilter/core/http_stream.h"
#include "sockfilter/core/user_lists.h"

namespace sockfilter {

// The user's lists as they are now: fetched on first use and again once
// older than the age limit, so that a long-running program follows the
// client's changes. Each fetch makes a new snapshot; readers keep the one
// they took.
class ListsSource {
 public:
  static constexpr std::int64_t kMaxAgeMs = 10 * 60 * 1000;

  using Fetch = std::function<UserLists()>;
  using Clock = std::function<std::int64_t()>;  // milliseconds
  ListsSource(Fetch fetch, Clock clock) : m_fetch(std::move(fetch)), m_clock(std::move(clock)) {}

  std::shared_ptr<const UserLists> Current();
  // The next Current fetches again (the client's refresh).
  void Expire();

 private:
  const Fetch m_fetch;
  const Clock m_clock;
  std::mutex m_mutex;
  std::shared_ptr<const UserLists> m_lists;
  std::int64_t m_fetchedMs = 0;
};

class RequestDecisions final : public RequestDecider {
 public:
  // The longest POST body collected for the privacy search; a longer one is
  // searched on its first kMaxPostCollect bytes.
  static constexpr std::size_t kMaxPostCollect = 64 * 1024;
  // The longest keyword reason.
  static constexpr std::size_t kMaxKeywordReason = 512;

  // `mediaPlayerRefused`: the process's media-player flag
  // (connect_decision.h). `lists` may be null (no lists).
  RequestDecisions(ClientQuestions& client, DeniedPage page, std::function<bool()> mediaPlayerRefused,
                   ListsSource* lists = nullptr)
      : m_client(client),
        m_page(std::move(page)),
        m_mediaPlayerRefused(std::move(mediaPlayerRefused)),
        m_lists(lists) {}

  RequestVerdict DecideRequest(const core::service::RequestHead& head, const StreamPeer& peer,
                               std::unique_ptr<StreamNotes>& notes) override;
  void Sent(std::string_view bytes, bool body, std::unique_ptr<StreamNotes>& notes) override;
  RequestVerdict DecideTlsHello(std::string_view hello, const StreamPeer& peer) override;
  void EncryptedSiteBlocked(const StreamPeer& peer) override;

  // The URL of a request as it is asked about; empty when it has none.
  static std::string RequestUrl(const core::service::RequestHead& head, const StreamPeer& peer);

  const DeniedPage& Page() const { return m_page; }

 private:
  RequestVerdict Denied(std::string_view url, std::string_view reason) const;
  // `encrypted`: no answer can be read in place of the server's, so the
  // safe-search redirect is not given.
  RequestVerdict DecideUrl(const std::string& url, const UserLists* lists, bool encrypted);
  // "PX:categorizessl": false only for an answered "PX:N".
  bool CategorizeEncrypted();
  void StartPost(const core::service::RequestHead& head, const std::string& url, std::unique_ptr<StreamNotes>& notes);
  void SearchPost(class PostCollection& post);

  ClientQuestions& m_client;
  const DeniedPage m_page;
  const std::string m_pageBase = m_page.BaseUrl();
  const std::function<bool()> m_mediaPlayerRefused;
  ListsSource* const m_lists;
};

// The reason of a client's blocking answer: the text after "Y " up to the
// first "#" (to the end when there is none).
std::wstring_view BlockReason(std::wstring_view reply);

}  // namespace sockfilter
