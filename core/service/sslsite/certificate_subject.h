// The site name a TLS server gives itself: the last line of its
// certificate's subject, which is the common name in the order the subject
// is written. Used to name encrypted connections, of which the core sees
// only the remote address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tls/certificate_fetcher.h"
#include "platform/tls/server_certificate.h"

namespace core::service {

// Where and how long a certificate fetch may try. The defaults are what the
// service uses; tests point the port at their own server and shorten the
// bounds.
struct SSLFetchOptions {
  std::uint16_t port = 443;
  platform::tls::FetchLimits limits;  // 5 s to connect, then 5 s for the handshake
};

// The last piece of the subject text split at "\r" and "\n", empty pieces
// left out; empty text when there is none.
std::wstring GetSubjectLastLine(const platform::tls::CertificateInfo& info);

// Connects to `host` (a numeric address) at the options' port, makes a TLS
// handshake and gives GetSubjectLastLine of the server's certificate. The
// certificate is not verified: only its name is wanted (see
// platform/tls/server_certificate.h). None when the server cannot be
// reached, the handshake fails or the name is empty; the reason goes to the
// core debug log. Blocks for at most the two bounds.
std::optional<std::wstring> FetchCertificateSubject(std::wstring_view host, const SSLFetchOptions& options = {},
                                                    std::string_view serverName = {});
// The same made by `fetcher` on its loop, without a thread waiting for it:
// `done` gets the name (or none) exactly once, as the fetcher says
// (certificate_fetcher.h).
void FetchCertificateSubject(platform::tls::CertificateFetcher& fetcher, std::wstring_view host,
                             const SSLFetchOptions& options, std::string_view serverName,
                             std::function<void(std::optional<std::wstring> name)> done);

}  // namespace core::service
