#include "platform/tls/server_certificate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/base/unique_fd.h"
#include "platform/text/codec.h"
#include "platform/tls/certificate_text.h"

namespace platform::tls {
namespace {

using Clock = std::chrono::steady_clock;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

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

// Waits for `events` on `fd` until `deadline`; false when the time ran out.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int rc = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;  // also on POLLERR/POLLHUP: the next call reports it
    if (rc < 0 && errno != EINTR) return true;
  }
}

FetchStatus Connect(int fd, const sockaddr_storage& address, socklen_t length, std::chrono::milliseconds limit) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return FetchStatus::Ok;
  if (errno != EINPROGRESS && errno != EINTR) return FetchStatus::ConnectFailed;
  if (!WaitFor(fd, POLLOUT, Clock::now() + limit)) return FetchStatus::ConnectTimedOut;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return FetchStatus::ConnectFailed;
  return FetchStatus::Ok;
}

// Sends what the TLS engine has queued. The socket I/O is ours (memory BIOs
// in between) so that every wait is bounded by the deadline and a peer that
// went away cannot raise SIGPIPE in the service.
bool Flush(int fd, BIO* out, Clock::time_point deadline, bool& timedOut) {
  char buffer[4096];
  for (;;) {
    const int pending = BIO_read(out, buffer, sizeof buffer);
    if (pending <= 0) return true;
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(pending)) {
      const ssize_t n = ::send(fd, buffer + sent, static_cast<std::size_t>(pending) - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!WaitFor(fd, POLLOUT, deadline)) {
          timedOut = true;
          return false;
        }
      } else {
        return false;
      }
    }
  }
}

FetchStatus Handshake(int fd, std::chrono::milliseconds limit, const std::string& serverName, CertificateInfo& info) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return FetchStatus::HandshakeFailed;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // No data is ever exchanged over this connection, so old protocol versions
  // and weak keys cost nothing; refusing them would leave old servers
  // unnamed.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), 0);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return FetchStatus::HandshakeFailed;
  if (!serverName.empty() && SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) != 1) {
    return FetchStatus::HandshakeFailed;
  }
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return FetchStatus::HandshakeFailed;
  }
  BIO_set_mem_eof_return(in, -1);  // an empty input means "wait", not end of stream
  SSL_set_bio(ssl.get(), in, out);   // the SSL owns both now
  SSL_set_connect_state(ssl.get());

  const Clock::time_point deadline = Clock::now() + limit;
  char buffer[16384];
  for (;;) {
    const int rc = SSL_do_handshake(ssl.get());
    bool timedOut = false;
    if (!Flush(fd, out, deadline, timedOut)) {
      return timedOut ? FetchStatus::HandshakeTimedOut : FetchStatus::HandshakeFailed;
    }
    if (rc == 1) break;
    if (SSL_get_error(ssl.get(), rc) != SSL_ERROR_WANT_READ) return FetchStatus::HandshakeFailed;
    if (!WaitFor(fd, POLLIN, deadline)) return FetchStatus::HandshakeTimedOut;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return FetchStatus::HandshakeFailed;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return FetchStatus::HandshakeFailed;
    }
    if (BIO_write(in, buffer, static_cast<int>(n)) != n) return FetchStatus::HandshakeFailed;
  }

  const X509* certificate = SSL_get0_peer_certificate(ssl.get());
  if (certificate == nullptr) return FetchStatus::NoCertificate;
  DescribeX509(certificate, info);
  return FetchStatus::Ok;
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
  }
  return L"unknown";
}

FetchStatus FetchServerCertificate(std::wstring_view address, std::uint16_t port, const FetchLimits& limits,
                                   CertificateInfo& info) {
  return FetchServerCertificate(address, port, {}, limits, info);
}

FetchStatus FetchServerCertificate(std::wstring_view address, std::uint16_t port, std::string_view serverName,
                                   const FetchLimits& limits, CertificateInfo& info) {
  sockaddr_storage target{};
  socklen_t length = 0;
  if (!ParseAddress(address, port, target, length)) return FetchStatus::BadAddress;
  const UniqueFd socket(::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return FetchStatus::ConnectFailed;
  const FetchStatus connected = Connect(socket.Get(), target, length, limits.connect);
  if (connected != FetchStatus::Ok) return connected;
  CertificateInfo found;
  const FetchStatus shaken = Handshake(socket.Get(), limits.handshake, std::string(serverName), found);
  if (shaken == FetchStatus::Ok) info = std::move(found);
  return shaken;
}

}  // namespace platform::tls
