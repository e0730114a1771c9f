#include "core/service/sslsite/certificate_subject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/service/sslsite/host_address.h"
#include "platform/http/testing/loopback.h"
#include "platform/tls/testing/stand_in_tls_server.h"
#include "tests/testkit/wait_until.h"

namespace core::service {
namespace {

using namespace std::chrono_literals;
using platform::tls::testing::TestCertificate;
using platform::tls::testing::NameEntry;
using platform::tls::testing::StandInTlsServer;

// Bounds for a fetch that is meant to fail at a silent server, which waits
// them out; and for one that is meant to succeed, room a loaded machine
// needs for its handshake.
SSLFetchOptions QuickOptions(std::uint16_t port) { return SSLFetchOptions{port, {300ms, 300ms}}; }
SSLFetchOptions PatientOptions(std::uint16_t port) {
  return SSLFetchOptions{port, {testkit::kWaitLimit, testkit::kWaitLimit}};
}

TEST(GetSubjectLastLine, LastNonEmptyPiece) {
  const struct {
    std::wstring subject;
    std::wstring expected;
  } cases[] = {
      {L"US\r\nCalifornia\r\nExample Inc\r\nwww.example.com", L"www.example.com"},
      {L"Example Inc\r\nwww.example.com\r\n", L"www.example.com"},
      {L"a\r\n\r\n\r\nb\r\n\r\n", L"b"},
      {L"a\nb", L"b"},
      {L"a\rb", L"b"},
      {L"only.example", L"only.example"},
      {L" spaced name ", L" spaced name "},
      {L"Org\r\nUnit + cn.example", L"Unit + cn.example"},
      {L"\r\n\r\n", L""},
      {L"", L""},
  };
  for (const auto& c : cases) {
    platform::tls::CertificateInfo info{c.subject, L"Issuer Line"};
    EXPECT_EQ(GetSubjectLastLine(info), c.expected) << std::string(c.subject.begin(), c.subject.end());
  }
}

TEST(FetchCertificateSubject, CommonNameOfAnyCertificate) {
  // Expired and self-signed certificates name their site as well as good ones.
  const struct {
    const char* label;
    TestCertificate certificate;
    std::wstring expected;
  } cases[] = {
      {"self-signed", {{{"C", "US"}, {"O", "Kinshield Test"}, {"CN", "site.kinshield.test"}}}, L"site.kinshield.test"},
      {"expired", {{{"O", "Old Org"}, {"CN", "old.kinshield.test"}}, true}, L"old.kinshield.test"},
      {"no common name", {{{"C", "US"}, {"O", "Nameless Org"}}}, L"Nameless Org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StandInTlsServer server(c.certificate);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(FetchCertificateSubject(L"127.0.0.1", PatientOptions(server.port())), c.expected);
  }
}

TEST(FetchCertificateSubject, NoneWhenNoNameCanBeHad) {
  StandInTlsServer emptySubject(TestCertificate{});
  StandInTlsServer silent(TestCertificate{{{"CN", "never.kinshield.test"}}}, StandInTlsServer::Behaviour::Silent);
  StandInTlsServer plain(TestCertificate{{{"CN", "never.kinshield.test"}}}, StandInTlsServer::Behaviour::NotTls);
  ASSERT_TRUE(emptySubject.ok() && silent.ok() && plain.ok());
  const struct {
    const char* label;
    std::wstring host;
    std::uint16_t port;
  } cases[] = {
      {"empty subject", L"127.0.0.1", emptySubject.port()},
      {"handshake never answered", L"127.0.0.1", silent.port()},
      {"not TLS", L"127.0.0.1", plain.port()},
      {"closed port", L"127.0.0.1", platform::http::testing::UnusedLoopbackPort()},
      {"not an address", L"localhost", plain.port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FetchCertificateSubject(c.host, QuickOptions(c.port)), std::nullopt);
  }
  silent.Release();
}

TEST(ResolveHostAddress, AddressWithoutPort) {
  EXPECT_EQ(ResolveHostAddress(L"localhost", L"443"), L"127.0.0.1");
  EXPECT_EQ(ResolveHostAddress(L"127.0.0.1", L"0"), L"127.0.0.1");
  // A label longer than DNS allows fails before any query is sent.
  EXPECT_EQ(ResolveHostAddress(std::wstring(70, L'a') + L".kinshield.test", L"443"), L"");
  EXPECT_EQ(ResolveHostAddress(std::wstring(L"localhost\0x", 11), L"443"), L"");
}

}  // namespace
}  // namespace core::service
