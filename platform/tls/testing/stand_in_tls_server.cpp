#include "platform/tls/testing/stand_in_tls_server.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <memory>

namespace platform::tls::testing {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::Fd;

struct Made {
  std::string certificate;  // DER
  std::string key;          // DER, PKCS#8
};

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

std::string ToDer(X509* certificate) {
  unsigned char* bytes = nullptr;
  const int length = i2d_X509(certificate, &bytes);
  if (length <= 0) return {};
  std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
  OPENSSL_free(bytes);
  return der;
}

std::string KeyToDer(EVP_PKEY* key) {
  unsigned char* bytes = nullptr;
  const int length = i2d_PrivateKey(key, &bytes);
  if (length <= 0) return {};
  std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
  OPENSSL_free(bytes);
  return der;
}

Made Make(const TestCertificate& wanted) {
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr certificate(X509_new());
  if (!key || !certificate) return {};
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  const long day = 24 * 60 * 60;
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), wanted.expired ? -2 * day : -day);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), wanted.expired ? -day : 30 * day);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  for (const NameEntry& entry : wanted.subject) {
    if (X509_NAME_add_entry_by_txt(name, entry.field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(entry.value.data()),
                                   static_cast<int>(entry.value.size()), -1, entry.joinPrevious ? -1 : 0) != 1) {
      return {};
    }
  }
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) return {};
  return {ToDer(certificate.get()), KeyToDer(key.get())};
}

}  // namespace

std::string MakeSelfSignedCertificate(const TestCertificate& wanted) { return Make(wanted).certificate; }

StandInTlsServer::StandInTlsServer(TestCertificate wanted, Behaviour behaviour) : m_behaviour(behaviour) {
  // A client that gives up mid-handshake must not kill the test program.
  std::signal(SIGPIPE, SIG_IGN);
  Made made = Make(wanted);
  m_certificateDer = std::move(made.certificate);
  m_keyDer = std::move(made.key);
  if (m_certificateDer.empty() || m_keyDer.empty()) return;
  m_listen = platform::http::testing::ListenOnLoopback(m_port);
  if (!m_listen) return;
  m_ok = true;
  m_thread = std::thread([this] { Run(); });
}

StandInTlsServer::~StandInTlsServer() {
  m_stopping = true;
  m_waker.Wake();
  if (m_thread.joinable()) m_thread.join();
}

void StandInTlsServer::Release() {
  m_release = true;
  m_waker.Wake();
}

void StandInTlsServer::Run() {
  bool released = false;
  for (;;) {
    // The waker stays readable once woken: after a release it is no longer
    // waited for (the server goes on taking connections, and closes them),
    // and a stop is seen within the shorter bound.
    const bool readable = released ? platform::http::testing::WaitReadable(m_listen.get(), -1, 100ms)
                                   : platform::http::testing::WaitReadable(m_listen.get(), m_waker.fd(), 1s);
    if (m_stopping) return;
    if (m_release) {
      std::lock_guard guard(m_lock);
      m_held.clear();
      released = true;
    }
    if (!readable) continue;
    Fd client(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    ++m_accepted;
    Serve(std::move(client));
  }
}

void StandInTlsServer::Serve(Fd client) {
  switch (m_behaviour) {
    case Behaviour::Silent: {
      std::lock_guard guard(m_lock);
      if (!m_release) m_held.push_back(std::move(client));
      return;
    }
    case Behaviour::NotTls:
      platform::http::testing::SendAll(client.get(), "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
      return;
    case Behaviour::Handshake:
      break;
  }
  // A client that stops answering must not hold up the next connection.
  timeval bound{2, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return;
  const auto* cert = reinterpret_cast<const unsigned char*>(m_certificateDer.data());
  const auto* key = reinterpret_cast<const unsigned char*>(m_keyDer.data());
  if (SSL_CTX_use_certificate_ASN1(ctx.get(), static_cast<int>(m_certificateDer.size()), cert) != 1) return;
  if (SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_EC, ctx.get(), key, static_cast<long>(m_keyDer.size())) != 1) return;
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), client.get()) != 1) return;
  if (SSL_accept(ssl.get()) == 1) {
    ++m_handshakes;
    SSL_shutdown(ssl.get());
  }
}

}  // namespace platform::tls::testing
