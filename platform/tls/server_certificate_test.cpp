#include "platform/tls/server_certificate.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/testing/loopback.h"
#include "platform/tls/certificate_fetcher.h"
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

// A fetch, waited for here: `done` gets its status and info.
using WaitedFetch = std::function<FetchStatus(std::wstring_view address, std::uint16_t port, const FetchLimits& limits,
                                              CertificateInfo& info)>;

// The end of one fetch of `fetcher`, as it was given to `done`.
struct FetchEnd {
  std::promise<std::pair<FetchStatus, CertificateInfo>> given;
  std::future<std::pair<FetchStatus, CertificateInfo>> end = given.get_future();
  CertificateFetcher::Done Done() {
    return [this](FetchStatus status, CertificateInfo info) { given.set_value({status, std::move(info)}); };
  }
  bool Ended() { return end.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// The two forms of the fetch: the caller's thread waits in it, or the
// fetcher's loop makes it (and this thread waits for its end).
std::vector<std::pair<const char*, WaitedFetch>> BothForms(CertificateFetcher& fetcher) {
  WaitedFetch blocking = [](std::wstring_view address, std::uint16_t port, const FetchLimits& limits,
                            CertificateInfo& info) { return FetchServerCertificate(address, port, limits, info); };
  WaitedFetch onLoop = [&fetcher](std::wstring_view address, std::uint16_t port, const FetchLimits& limits,
                                  CertificateInfo& info) {
    FetchEnd fetched;
    fetcher.Fetch(address, port, {}, limits, fetched.Done());
    if (fetched.end.wait_for(testkit::kWaitLimit * 3) != std::future_status::ready) return FetchStatus::Stopped;
    auto [status, got] = fetched.end.get();
    if (status == FetchStatus::Ok) info = std::move(got);
    return status;
  };
  return {{"blocking", blocking}, {"on the fetcher's loop", onLoop}};
}

TEST(ServerCertificate, ReadsSubjectOfUnverifiableCertificates) {
  CertificateFetcher fetcher;
  for (const auto& [form, fetch] : BothForms(fetcher)) {
    // Self-signed, and once also expired: neither stops the name from being
    // read.
    for (const bool expired : {false, true}) {
      SCOPED_TRACE(std::string(form) + (expired ? ", expired" : ", current"));
      StandInTlsServer server(TestCertificate{kSiteName, expired});
      ASSERT_TRUE(server.ok());
      CertificateInfo info;
      ASSERT_EQ(fetch(L"127.0.0.1", server.port(), kPatient, info), FetchStatus::Ok);
      EXPECT_EQ(info.subject, kSiteSubject);
      EXPECT_EQ(info.issuer, kSiteSubject);
    }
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
  CertificateFetcher fetcher;
  for (const auto& [form, fetch] : BothForms(fetcher)) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form) + ": " + std::string(c.address.begin(), c.address.end()) + ":" +
                   std::to_string(c.port));
      CertificateInfo info{L"kept", L"kept"};
      EXPECT_EQ(fetch(c.address, c.port, c.limits, info), c.expected);
      EXPECT_EQ(info.subject, L"kept");
    }
  }
  silent.Release();
}

// The fetcher's fetches share one thread and hold none: a server that takes
// the connection and never answers holds up its own fetch alone. A stop
// ends what is under way, and what comes after it ends at once.
TEST(CertificateFetcher, OneSilentServerHoldsUpOnlyItsOwnFetch) {
  StandInTlsServer silent(TestCertificate{kSiteName}, StandInTlsServer::Behaviour::Silent);
  StandInTlsServer site(TestCertificate{kSiteName});
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(site.ok());
  CertificateFetcher fetcher;
  FetchEnd stalled;
  fetcher.Fetch(L"127.0.0.1", silent.port(), "stalled.test", kPatient, stalled.Done());
  ASSERT_TRUE(testkit::WaitUntil([&] { return silent.Accepted() == 1; }));

  for (int i = 0; i < 3; ++i) {
    FetchEnd named;
    fetcher.Fetch(L"127.0.0.1", site.port(), "site.kinshield.test", kPatient, named.Done());
    ASSERT_EQ(named.end.wait_for(testkit::kWaitLimit), std::future_status::ready);
    const auto [status, info] = named.end.get();
    EXPECT_EQ(status, FetchStatus::Ok);
    EXPECT_EQ(info.subject, kSiteSubject);
  }
  EXPECT_FALSE(stalled.Ended());

  fetcher.Stop();
  ASSERT_TRUE(stalled.Ended()) << "a stop must end the fetch under way";
  EXPECT_EQ(stalled.end.get().first, FetchStatus::Stopped);
  FetchEnd late;
  fetcher.Fetch(L"127.0.0.1", site.port(), {}, kPatient, late.Done());
  ASSERT_TRUE(late.Ended());
  EXPECT_EQ(late.end.get().first, FetchStatus::Stopped);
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
