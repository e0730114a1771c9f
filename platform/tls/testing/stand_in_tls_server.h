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
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  int Accepted() const { return accepted_; }
  int Handshakes() const { return handshakes_; }
  // Closes the connections a Silent server holds.
  void Release();

 private:
  void Run();
  void Serve(platform::http::testing::Fd client);

  Behaviour behaviour_;
  std::string certificateDer_;
  std::string keyDer_;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  platform::http::testing::Fd listen_;
  platform::http::testing::Waker waker_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> release_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_{0};
  std::mutex lock_;
  std::vector<platform::http::testing::Fd> held_;
  std::thread thread_;
};

}  // namespace platform::tls::testing
