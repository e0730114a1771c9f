#include "platform/tls/server_certificate.h"

#include <poll.h>

#include <cerrno>

#include "platform/tls/certificate_probe.h"

namespace platform::tls {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`; false when the time ran out.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int rc = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;  // also on POLLERR/POLLHUP: the next step reports it
    if (rc < 0 && errno != EINTR) return true;
  }
}

}  // namespace

const wchar_t* FetchStatusText(FetchStatus status) {
  switch (status) {
    case FetchStatus::Ok: return L"ok";
    case FetchStatus::BadAddress: return L"not a numeric address";
    case FetchStatus::ConnectFailed: return L"connect failed";
    case FetchStatus::ConnectTimedOut: return L"connect timed out";
    case FetchStatus::HandshakeFailed: return L"handshake failed";
    case FetchStatus::HandshakeTimedOut: return L"handshake timed out";
    case FetchStatus::NoCertificate: return L"no certificate";
    case FetchStatus::Stopped: return L"fetcher stopped";
  }
  return L"unknown";
}

FetchStatus FetchServerCertificate(std::wstring_view address, std::uint16_t port, const FetchLimits& limits,
                                   CertificateInfo& info) {
  return FetchServerCertificate(address, port, {}, limits, info);
}

FetchStatus FetchServerCertificate(std::wstring_view address, std::uint16_t port, std::string_view serverName,
                                   const FetchLimits& limits, CertificateInfo& info) {
  CertificateProbe probe;
  const FetchStatus begun = probe.Begin(address, port, serverName);
  if (begun != FetchStatus::Ok) return begun;
  // Each phase has its own bound, the handshake's from the connect's end.
  CertificateProbe::Phase phase = probe.phase();
  Clock::time_point deadline = Clock::now() + limits.connect;
  for (;;) {
    if (!WaitFor(probe.Fd(), probe.Wants(), deadline)) return probe.TimedOut();
    if (const std::optional<FetchStatus> ended = probe.Advance()) {
      if (*ended == FetchStatus::Ok) info = probe.info();
      return *ended;
    }
    if (probe.phase() != phase) {
      phase = probe.phase();
      deadline = Clock::now() + limits.handshake;
    }
  }
}

}  // namespace platform::tls
