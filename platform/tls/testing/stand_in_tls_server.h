// A TLS server on 127.0.0.1 for tests, on a thread of its own, with a
// self-signed certificate made when it starts. Connections are served one
// after another; what the server does with each is its Behaviour.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/loopback.h"

namespace platform::tls::testing {

// One attribute of a certificate name: a short field name OpenSSL knows
// ("C", "ST", "O", "OU", "CN", ...) and its UTF-8 value. `joinPrevious` puts
// it in the same name part as the attribute before it.
struct NameEntry {
  std::string field;
  std::string value;
  bool joinPrevious = false;
};

struct TestCertificate {
  std::vector<NameEntry> subject;  // also the issuer: the certificate is self-signed
  bool expired = false;            // valid from two days ago to yesterday
};

// The DER bytes of a fresh self-signed certificate (P-256 key); empty when
// OpenSSL refused a field.
std::string MakeSelfSignedCertificate(const TestCertificate& wanted);

class StandInTlsServer {
 public:
  enum class Behaviour {
    Handshake,  // completes the handshake, then closes
    Silent,     // accepts and holds the connection without a byte until Release
    NotTls,     // answers with a plain HTTP error and closes
  };

  explicit StandInTlsServer(TestCertificate wanted, Behaviour behaviour = Behaviour::Handshake);
  ~StandInTlsServer();
  StandInTlsServer(const StandInTlsServer&) = delete;
  StandInTlsServer& operator=(const StandInTlsServer&) = delete;

  // False when the certificate or the listening socket could not be made.
  bool ok() const { return m_ok; }
  std::uint16_t port() const { return m_port; }
  int Accepted() const { return m_accepted; }
  int Handshakes() const { return m_handshakes; }
  // Closes the connections a Silent server holds; later ones it takes and
  // closes at once.
  void Release();

 private:
  void Run();
  void Serve(platform::http::testing::Fd client);

  Behaviour m_behaviour;
  std::string m_certificateDer;
  std::string m_keyDer;
  bool m_ok = false;
  std::uint16_t m_port = 0;
  platform::http::testing::Fd m_listen;
  platform::http::testing::Waker m_waker;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_release{false};
  std::atomic<int> m_accepted{0};
  std::atomic<int> m_handshakes{0};
  std::mutex m_lock;
  std::vector<platform::http::testing::Fd> m_held;
  std::thread m_thread;
};

}  // namespace platform::tls::testing
