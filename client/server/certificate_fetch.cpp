#include "client/server/certificate_fetch.h"

#include "platform/text/codec.h"
#include "platform/tls/server_certificate.h"

namespace client::server {

common::text::CTextLines FetchServerCertificate(std::wstring_view host, const CertificateProbeLimits& limits) {
  common::text::CTextLines lines;
  // The connection gets two fifths of the time, the handshake the rest, so the
  // two together never pass the deadline.
  platform::tls::FetchLimits phases;
  phases.connect = limits.deadline * 2 / 5;
  phases.handshake = limits.deadline - phases.connect;
  platform::tls::CertificateInfo info;
  if (platform::tls::FetchServerCertificate(host, limits.port, phases, info) != platform::tls::FetchStatus::Ok) {
    return lines;
  }
  std::wstring text = L"Subject:\r\n" + info.subject + L"\r\nIssuer:\r\n" + info.issuer + L"\r\n";
  const std::string bytes = platform::text::WideToCp1252(text);
  lines.SetText(bytes.data(), bytes.size());
  return lines;
}

}  // namespace client::server
