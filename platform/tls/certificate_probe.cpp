#include "platform/tls/certificate_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/text/codec.h"
#include "platform/tls/certificate_text.h"

namespace platform::tls {
namespace {

// The address as a socket address; false when it is not numeric.
bool ParseAddress(std::wstring_view text, std::uint16_t port, sockaddr_storage& address, socklen_t& length) {
  if (text.size() >= 2 && text.front() == L'[' && text.back() == L']') text = text.substr(1, text.size() - 2);
  const std::string narrow = platform::text::WideToUtf8(text);
  if (narrow.empty() || narrow.find('\0') != std::string::npos) return false;
  address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (::inet_pton(AF_INET, narrow.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET6, narrow.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

FetchStatus CertificateProbe::Begin(std::wstring_view address, std::uint16_t port, std::string_view serverName) {
  sockaddr_storage target{};
  socklen_t length = 0;
  if (!ParseAddress(address, port, target, length)) return FetchStatus::BadAddress;
  m_serverName.assign(serverName);
  m_socket.Reset(::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!m_socket) return FetchStatus::ConnectFailed;
  m_phase = Phase::kConnecting;
  // Ready to write once connected; a connect that ended at once is judged
  // by the same look at the socket's error.
  m_wants = POLLOUT;
  if (::connect(m_socket.Get(), reinterpret_cast<const sockaddr*>(&target), length) == 0) return FetchStatus::Ok;
  if (errno != EINPROGRESS && errno != EINTR) return FetchStatus::ConnectFailed;
  return FetchStatus::Ok;
}

std::optional<FetchStatus> CertificateProbe::Advance() {
  if (m_phase == Phase::kConnecting) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(m_socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return FetchStatus::ConnectFailed;
    }
    m_phase = Phase::kHandshaking;
    if (!StartTls()) return FetchStatus::HandshakeFailed;
  }
  return Handshake();
}

bool CertificateProbe::StartTls() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return false;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // No data is ever exchanged over this connection, so old protocol versions
  // and weak keys cost nothing; refusing them would leave old servers
  // unnamed.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, 0);
  m_ssl.reset(SSL_new(ctx));
  SSL_CTX_free(ctx);  // the SSL holds its own reference
  if (!m_ssl) return false;
  if (!m_serverName.empty() && SSL_set_tlsext_host_name(m_ssl.get(), m_serverName.c_str()) != 1) return false;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return false;
  }
  BIO_set_mem_eof_return(in, -1);  // an empty input means "wait", not end of stream
  SSL_set_bio(m_ssl.get(), in, out);  // the SSL owns both now
  m_in = in;
  m_out = out;
  SSL_set_connect_state(m_ssl.get());
  return true;
}

std::optional<FetchStatus> CertificateProbe::Handshake() {
  for (;;) {
    bool wait = false;
    // What the engine made goes out before anything else: the server waits
    // for it.
    if (!SendQueued(wait)) return FetchStatus::HandshakeFailed;
    if (wait) return std::nullopt;
    if (m_tls == Tls::kFinished) {
      const X509* certificate = SSL_get0_peer_certificate(m_ssl.get());
      if (certificate == nullptr) return FetchStatus::NoCertificate;
      DescribeX509(certificate, m_info);
      return FetchStatus::Ok;
    }
    if (m_tls == Tls::kNeedInput) {
      if (!ReadInput(wait)) return FetchStatus::HandshakeFailed;
      if (wait) return std::nullopt;
    }
    const int rc = SSL_do_handshake(m_ssl.get());
    char buffer[4096];
    for (int n = 0; (n = BIO_read(m_out, buffer, sizeof buffer)) > 0;) m_queued.append(buffer, static_cast<std::size_t>(n));
    if (rc == 1) {
      m_tls = Tls::kFinished;
    } else if (SSL_get_error(m_ssl.get(), rc) == SSL_ERROR_WANT_READ) {
      m_tls = Tls::kNeedInput;
    } else {
      return FetchStatus::HandshakeFailed;
    }
  }
}

bool CertificateProbe::SendQueued(bool& wait) {
  while (!m_queued.empty()) {
    const ssize_t n = ::send(m_socket.Get(), m_queued.data(), m_queued.size(), MSG_NOSIGNAL);
    if (n > 0) {
      m_queued.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      m_wants = POLLOUT;
      wait = true;
      return true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool CertificateProbe::ReadInput(bool& wait) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(m_socket.Get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      if (BIO_write(m_in, buffer, static_cast<int>(n)) != n) return false;
      m_tls = Tls::kStep;
      return true;
    }
    if (n == 0) return false;  // the peer closed before the handshake ended
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    m_wants = POLLIN;
    wait = true;
    return true;
  }
}

}  // namespace platform::tls
