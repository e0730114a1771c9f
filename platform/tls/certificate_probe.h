// One certificate fetch's connection and handshake, taken a step further
// each time its socket is ready, by whoever waits for it: the blocking
// fetch polls the socket, the fetcher's event loop hears of it from epoll.
// Nothing here waits. Internal to this folder: it speaks OpenSSL.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"
#include "platform/tls/server_certificate.h"

namespace platform::tls {

class CertificateProbe {
 public:
  enum class Phase { kConnecting, kHandshaking };

  CertificateProbe() = default;
  CertificateProbe(const CertificateProbe&) = delete;
  CertificateProbe& operator=(const CertificateProbe&) = delete;

  // Opens a non-blocking socket to `address`:`port` (numeric, an IPv6 one
  // perhaps in brackets) and starts the connect; `serverName` (none when
  // empty) goes into the handshake. Ok when under way; otherwise the
  // failure, and the probe is spent.
  FetchStatus Begin(std::wstring_view address, std::uint16_t port, std::string_view serverName);

  // The socket to wait on, and the poll events (POLLIN or POLLOUT) to wait
  // for next. An error or a hang-up is reported whatever is waited for.
  int Fd() const { return m_socket.Get(); }
  short Wants() const { return m_wants; }
  Phase phase() const { return m_phase; }

  // The socket is ready (or reports an error): the steps that can be taken
  // now. None while the fetch goes on; else its end, with info() filled on
  // Ok.
  std::optional<FetchStatus> Advance();
  // The status of a fetch whose time ran out in its present phase.
  FetchStatus TimedOut() const {
    return m_phase == Phase::kConnecting ? FetchStatus::ConnectTimedOut : FetchStatus::HandshakeTimedOut;
  }
  const CertificateInfo& info() const { return m_info; }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  // The TLS engine over memory buffers: the socket I/O is ours, so that no
  // call waits and a peer that went away cannot raise SIGPIPE.
  bool StartTls();
  std::optional<FetchStatus> Handshake();
  // False on a failure; with `m_wants` set when the socket must be waited
  // for first.
  bool SendQueued(bool& wait);
  bool ReadInput(bool& wait);

  UniqueFd m_socket;
  std::unique_ptr<SSL, SslFree> m_ssl;
  BIO* m_in = nullptr;   // owned by m_ssl
  BIO* m_out = nullptr;  // owned by m_ssl
  std::string m_serverName;
  std::string m_queued;  // what the engine made and the socket has not taken yet
  enum class Tls { kStep, kNeedInput, kFinished } m_tls = Tls::kStep;
  Phase m_phase = Phase::kConnecting;
  short m_wants = 0;
  CertificateInfo m_info;
};

}  // namespace platform::tls
