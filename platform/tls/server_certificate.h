// Reading a TLS server's certificate: a connection of our own to an address,
// a handshake and nothing more, giving the certificate's names in the text
// form that Windows' certificate information record gives them.
//
// The certificate is NOT verified (no chain, no dates, no name match): the
// caller only wants the name the server calls itself by, to show and to match
// against the user's rules, and an expired, self-signed or misissued
// certificate names its site just as well. Nothing is sent or received over
// the connection after the handshake, so no trust is placed in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::tls {

// The names of a certificate as lines of text separated by "\r\n": the value
// of each attribute of the name, in the order the certificate lists them (for
// the usual name country, ..., organisation, common name, so the common name
// is the last line). The values of one multi-valued name part are joined by
// " + " on one line. A value is cut at its first NUL, as Windows' text would
// be; a value that is not valid in its string type is read as UTF-8, broken
// sequences becoming U+FFFD.
struct CertificateInfo {
  std::wstring subject;
  std::wstring issuer;
};

enum class FetchStatus {
  Ok,
  BadAddress,         // not a numeric IPv4 or IPv6 address
  ConnectFailed,      // refused, unreachable, or no socket
  ConnectTimedOut,
  HandshakeFailed,    // the peer closed, sent no TLS, or the handshake broke
  HandshakeTimedOut,
  NoCertificate,      // the handshake ended without a certificate we can read
  Stopped,            // the fetcher stopped first (certificate_fetcher.h)
};

// A short English name of the status for log lines ("connect timed out").
const wchar_t* FetchStatusText(FetchStatus status);

// Each phase is bounded on its own: a host that never answers costs at most
// connect + handshake.
struct FetchLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds handshake{5000};
};

// Connects to `address`:`port` (numeric only: this is called with the remote
// address of a connection, and a name look-up could block without bound; an
// IPv6 address may come in brackets), makes a TLS handshake without a server
// name (there is none for an address) and fills `info` from the peer's
// certificate. `info` is changed only on Ok. Safe on any thread; nothing is
// shared between calls. Never raises SIGPIPE.
FetchStatus FetchServerCertificate(std::wstring_view address, std::uint16_t port,
                                   const FetchLimits& limits, CertificateInfo& info);
// The same, asking for `serverName` in the handshake (the name a program
// asked the server for: the certificate it would get); none when empty.
FetchStatus FetchServerCertificate(std::wstring_view address, std::uint16_t port, std::string_view serverName,
                                   const FetchLimits& limits, CertificateInfo& info);

// Fills `info` from a DER-encoded certificate; false, `info` untouched, when
// the bytes are no certificate.
bool DescribeCertificate(std::string_view der, CertificateInfo& info);

}  // namespace platform::tls
