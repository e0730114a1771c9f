// The decision on each HTTP request a filtered program sends: the URL the
// server will serve (as the core rebuilds it), the user's client asked
// about it, and the answer the program reads when it is stopped (the
// denied page). Requests below the denied page itself always pass.
//
// Reasons the filter gives itself: "noapp" (the client cannot be reached),
// "nosapp" (the question could not be sent), "norapp" (no answer came) and
// "iTunes blocked due to admin settings" (a media player was refused
// before). A client's answer "Y <reason>#..." stops the request with that
// reason; any other answer lets it go.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sockfilter/core/client_link.h"
#include "sockfilter/core/denied_page.h"
#include "sockfilter/core/http_stream.h"

namespace sockfilter {

class RequestDecisions final : public RequestDecider {
 public:
  // `mediaPlayerRefused`: the process's media-player flag (connect_decision.h).
  RequestDecisions(ClientQuestions& client, DeniedPage page, std::function<bool()> mediaPlayerRefused)
      : m_client(client), m_page(std::move(page)), m_mediaPlayerRefused(std::move(mediaPlayerRefused)) {}

  RequestVerdict DecideRequest(const core::service::RequestHead& head, const StreamPeer& peer) override;

  // The URL of a request as it is asked about; empty when it has none.
  static std::string RequestUrl(const core::service::RequestHead& head, const StreamPeer& peer);

  const DeniedPage& Page() const { return m_page; }

 private:
  RequestVerdict Denied(std::string_view url, std::string_view reason) const;

  ClientQuestions& m_client;
  const DeniedPage m_page;
  const std::string m_pageBase = m_page.BaseUrl();
  const std::function<bool()> m_mediaPlayerRefused;
};

// The reason of a client's blocking answer: the text after "Y " up to the
// first "#" (to the end when there is none).
std::wstring_view BlockReason(std::wstring_view reply);

}  // namespace sockfilter
