#include "platform/tls/server_certificate.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/http/testing/loopback.h"
#include "platform/tls/testing/stand_in_tls_server.h"
#include "tests/testkit/wait_until.h"

namespace platform::tls {
namespace {

using namespace std::chrono_literals;
using testing::TestCertificate;
using testing::NameEntry;
using testing::StandInTlsServer;

const std::vector<NameEntry> kSiteName = {
    {"C", "US"}, {"ST", "Oregon"}, {"O", "Kinshield Test"}, {"CN", "site.kinshield.test"}};
constexpr const wchar_t* kSiteSubject = L"US\r\nOregon\r\nKinshield Test\r\nsite.kinshield.test";

// Short bounds for a peer that never answers, which a fetch waits out; a
// peer that answers gets the room a loaded machine needs.
constexpr FetchLimits kQuick{300ms, 300ms};
constexpr FetchLimits kPatient{testkit::kWaitLimit, testkit::kWaitLimit};

TEST(ServerCertificate, ReadsSubjectOfUnverifiableCertificates) {
  // Self-signed, and once also expired: neither stops the name from being read.
  for (const bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "expired" : "current");
    StandInTlsServer server(TestCertificate{kSiteName, expired});
    ASSERT_TRUE(server.ok());
    CertificateInfo info;
    ASSERT_EQ(FetchServerCertificate(L"127.0.0.1", server.port(), kPatient, info), FetchStatus::Ok);
    EXPECT_EQ(info.subject, kSiteSubject);
    EXPECT_EQ(info.issuer, kSiteSubject);
  }
}

// A listener that never accepts, with its queue filled: the kernel drops
// further SYNs, so a new connect neither completes nor fails.
class FullListener {
 public:
  FullListener() {
    m_listen = platform::http::testing::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listen.get(), 0) != 0 ||
        ::getsockname(m_listen.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    m_port = ntohs(address.sin_port);
    for (int i = 0; i < 16 && !m_full; ++i) {
      platform::http::testing::Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd entry{filler.get(), POLLOUT, 0};
      m_full = ::poll(&entry, 1, 200) == 0;
      m_fillers.push_back(std::move(filler));
    }
  }
  bool full() const { return m_full; }
  std::uint16_t port() const { return m_port; }

 private:
  platform::http::testing::Fd m_listen;
  std::vector<platform::http::testing::Fd> m_fillers;
  std::uint16_t m_port = 0;
  bool m_full = false;
};

TEST(ServerCertificate, FailuresLeaveInfoAlone) {
  StandInTlsServer silent(TestCertificate{kSiteName}, StandInTlsServer::Behaviour::Silent);
  StandInTlsServer plain(TestCertificate{kSiteName}, StandInTlsServer::Behaviour::NotTls);
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(plain.ok());
  FullListener full;
  ASSERT_TRUE(full.full());
  const std::uint16_t closed = platform::http::testing::UnusedLoopbackPort();
  struct Case {
    std::wstring address;
    std::uint16_t port;
    FetchLimits limits;
    FetchStatus expected;
  } cases[] = {
      {L"127.0.0.1", closed, kPatient, FetchStatus::ConnectFailed},
      {L"127.0.0.1", full.port(), kQuick, FetchStatus::ConnectTimedOut},
      {L"127.0.0.1", silent.port(), kQuick, FetchStatus::HandshakeTimedOut},
      {L"127.0.0.1", plain.port(), kPatient, FetchStatus::HandshakeFailed},
      {L"localhost", plain.port(), kPatient, FetchStatus::BadAddress},  // names are never looked up
      {L"", plain.port(), kPatient, FetchStatus::BadAddress},
      {L"127.0.0.1:443", plain.port(), kPatient, FetchStatus::BadAddress},
      {std::wstring(L"127.0.0.1\0junk", 14), plain.port(), kPatient, FetchStatus::BadAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address.begin(), c.address.end()) + ":" + std::to_string(c.port));
    CertificateInfo info{L"kept", L"kept"};
    EXPECT_EQ(FetchServerCertificate(c.address, c.port, c.limits, info), c.expected);
    EXPECT_EQ(info.subject, L"kept");
  }
  silent.Release();
}

TEST(CertificateText, NameLinesInCertificateOrder) {
  struct Case {
    const char* label;
    std::vector<NameEntry> subject;
    std::wstring expected;
  } cases[] = {
      {"common name only", {{"CN", "only.example"}}, L"only.example"},
      {"common name first stays first", {{"CN", "first.example"}, {"O", "Org"}}, L"first.example\r\nOrg"},
      {"multi-valued part on one line",
       {{"O", "Org"}, {"OU", "Unit"}, {"CN", "a.example", true}},
       L"Org\r\nUnit + a.example"},
      {"UTF-8 value", {{"O", "Gr\xC3\xBC" "n AG"}, {"CN", "gr\xC3\xBCn.example"}}, L"Gr\u00FCn AG\r\ngr\u00FCn.example"},
      {"NUL ends a value", {{"O", std::string("Org\0hidden", 10)}, {"CN", "b.example"}}, L"Org\r\nb.example"},
      {"empty name", {}, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string der = testing::MakeSelfSignedCertificate(TestCertificate{c.subject});
    ASSERT_FALSE(der.empty());
    CertificateInfo info;
    ASSERT_TRUE(DescribeCertificate(der, info));
    EXPECT_EQ(info.subject, c.expected);
    EXPECT_EQ(info.issuer, c.expected);
  }
}

TEST(CertificateText, RejectsBytesThatAreNoCertificate) {
  const std::string der = testing::MakeSelfSignedCertificate(TestCertificate{kSiteName});
  ASSERT_FALSE(der.empty());
  for (const std::string& bytes : {std::string(), std::string("not a certificate"), der.substr(0, der.size() / 2)}) {
    CertificateInfo info{L"kept", L"kept"};
    EXPECT_FALSE(DescribeCertificate(bytes, info));
    EXPECT_EQ(info.subject, L"kept");
  }
}

}  // namespace
}  // namespace platform::tls
