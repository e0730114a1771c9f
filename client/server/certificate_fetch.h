// Learning which site an HTTPS address claims to be: the text description of
// the certificate it presents, subject lines first, then "Issuer:" and the
// issuer's lines, as the host cache reads it. The certificate is not trusted
// for anything: only its names are read, and nothing is sent after the
// handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/text/text_lines.h"

namespace client::server {

struct CertificateProbeLimits {
  std::uint16_t port = 443;
  // The whole probe, connection and handshake, ends within this time.
  std::chrono::milliseconds deadline{5000};
};

// The certificate's lines; a result with the "empty" flag set when nothing
// was learnt: the host is not a numeric address (a name look-up could
// outlast the deadline), it cannot be reached, the handshake fails or the
// deadline passes.
common::text::CTextLines FetchServerCertificate(std::wstring_view host, const CertificateProbeLimits& limits = {});

}  // namespace client::server
