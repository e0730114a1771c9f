#include "core/service/sslsite/ssl_site_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/service/helpers/core_settings.h"
#include "core/service/sslsite/certificate_subject.h"
#include "platform/http/testing/loopback.h"
#include "platform/registry/reg_key.h"
#include "platform/tls/testing/stand_in_tls_server.h"
#include "tests/testkit/wait_until.h"

namespace core::service {
namespace {

using namespace std::chrono_literals;
using platform::tls::testing::TestCertificate;
using platform::tls::testing::StandInTlsServer;

const TestCertificate kSite{{{"C", "US"}, {"O", "Kinshield Test"}, {"CN", "site.kinshield.test"}}};

// An identity whose fetches go to `port` on the loopback. A fetch that is
// meant to fail at a silent server waits out `bound`; one that is meant to
// succeed gets the room a loaded machine needs for its handshake.
SSLSiteIdentity::NameFetcher FetchFromPort(std::uint16_t port, std::chrono::milliseconds bound = testkit::kWaitLimit) {
  return [port, bound](const std::wstring& address) {
    return FetchCertificateSubject(address, SSLFetchOptions{port, {bound, bound}});
  };
}

TEST(SSLSiteIdentity, NameIsFetchedOnceAndKeptUntilCleared) {
  auto server = std::make_unique<StandInTlsServer>(kSite);
  ASSERT_TRUE(server->ok());
  SSLSiteIdentity identity(FetchFromPort(server->port()));

  EXPECT_EQ(identity.GetSiteName(L"127.0.0.1"), L"site.kinshield.test");
  ASSERT_TRUE(testkit::WaitUntil([&] { return server->Accepted() == 1; }));
  server.reset();  // from here on any fetch finds the port closed

  EXPECT_EQ(identity.GetSiteName(L"127.0.0.1"), L"site.kinshield.test");  // from the cache
  identity.ClearCache();
  EXPECT_EQ(identity.GetSiteName(L"127.0.0.1"), L"127.0.0.1");  // fetched again, and failed
}

// A clock the test moves.
struct TestClock {
  SSLSiteOptions::Clock::time_point now = SSLSiteOptions::Clock::now();
  SSLSiteOptions Options(std::chrono::milliseconds bound = testkit::kWaitLimit) {
    SSLSiteOptions options;
    options.limits = {bound, bound};
    options.failureKept = 1min;
    options.now = [this] { return now; };
    return options;
  }
};

// A server that gives no name costs its callers one fetch a while, not one
// each: the failure is remembered as a name is, until its time is over.
TEST(SSLSiteIdentity, FailedFetchIsRememberedForAWhile) {
  using Behaviour = StandInTlsServer::Behaviour;
  for (const Behaviour behaviour : {Behaviour::Silent, Behaviour::NotTls}) {
    SCOPED_TRACE(behaviour == Behaviour::Silent ? "silent" : "not TLS");
    StandInTlsServer server(kSite, behaviour);
    ASSERT_TRUE(server.ok());
    TestClock clock;
    SSLSiteIdentity identity(clock.Options(300ms));
    EXPECT_EQ(identity.GetSiteName(L"127.0.0.1", server.port(), "site.test"), L"127.0.0.1");
    ASSERT_TRUE(testkit::WaitUntil([&] { return server.Accepted() == 1; }));
    clock.now += 59s;
    EXPECT_EQ(identity.GetSiteName(L"127.0.0.1", server.port(), "site.test"), L"127.0.0.1");
    EXPECT_EQ(server.Accepted(), 1) << "a remembered failure was fetched again";
    clock.now += 1s;
    EXPECT_EQ(identity.GetSiteName(L"127.0.0.1", server.port(), "site.test"), L"127.0.0.1");
    EXPECT_TRUE(testkit::WaitUntil([&] { return server.Accepted() == 2; })) << "the failure's time is over";
    server.Release();
  }
  SSLSiteIdentity closed(FetchFromPort(platform::http::testing::UnusedLoopbackPort()));
  EXPECT_EQ(closed.GetSiteName(L"127.0.0.1"), L"127.0.0.1");
}

TEST(SSLSiteIdentity, EmptyNameCountsAsAFailure) {
  int calls = 0;
  TestClock clock;
  SSLSiteIdentity identity(SSLSiteIdentity::NameFetcher([&](const std::wstring&) {
                             ++calls;
                             return std::optional<std::wstring>(L"");
                           }),
                           clock.Options());
  EXPECT_EQ(identity.GetSiteName(L"192.0.2.1"), L"192.0.2.1");
  EXPECT_EQ(identity.GetSiteName(L"192.0.2.1"), L"192.0.2.1");
  EXPECT_EQ(calls, 1);
  clock.now += 1min;
  EXPECT_EQ(identity.GetSiteName(L"192.0.2.1"), L"192.0.2.1");
  EXPECT_EQ(calls, 2);
  identity.ClearCache();  // failures too
  EXPECT_EQ(identity.GetSiteName(L"192.0.2.1"), L"192.0.2.1");
  EXPECT_EQ(calls, 3);
}

// Whoever asks for a name while it is fetched waits for that fetch, not
// for one of its own; the callers of the asking form are not held at all.
TEST(SSLSiteIdentity, AskersOfOneNameShareItsFetch) {
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "failed");
    std::vector<SSLSiteIdentity::FetchDone> fetches;
    SSLSiteIdentity identity(SSLSiteIdentity::SiteFetcher(
        [&](const std::wstring&, std::uint16_t, const std::string&, SSLSiteIdentity::FetchDone done) {
          fetches.push_back(std::move(done));
        }));
    std::vector<std::wstring> given;
    for (int i = 0; i < 3; ++i) {
      identity.GetSiteName(L"192.0.2.7", 8443, "a.test", [&](std::wstring name) { given.push_back(name); });
    }
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_TRUE(given.empty());
    fetches[0](named ? std::optional<std::wstring>(L"a.kinshield.test") : std::nullopt);
    const std::wstring expected = named ? L"a.kinshield.test" : L"192.0.2.7";
    EXPECT_EQ(given, std::vector<std::wstring>(3, expected));
    // Kept either way: the next asker is answered at once.
    identity.GetSiteName(L"192.0.2.7", 8443, "a.test", [&](std::wstring name) { given.push_back(name); });
    EXPECT_EQ(fetches.size(), 1u);
    EXPECT_EQ(given.size(), 4u);
  }
}

// The service's own fetcher: a server that never answers holds no caller,
// and a stop gives the address to those still waiting for its name.
TEST(SSLSiteIdentity, OwnFetchesHoldNoCallerAndEndAtStop) {
  StandInTlsServer silent(kSite, StandInTlsServer::Behaviour::Silent);
  StandInTlsServer site(kSite);
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(site.ok());
  TestClock clock;
  SSLSiteIdentity identity(clock.Options());
  std::promise<std::wstring> stalled;
  identity.GetSiteName(L"127.0.0.1", silent.port(), "", [&](std::wstring name) { stalled.set_value(name); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return silent.Accepted() == 1; }));
  EXPECT_EQ(identity.GetSiteName(L"127.0.0.1", site.port(), ""), L"site.kinshield.test");
  auto name = stalled.get_future();
  EXPECT_EQ(name.wait_for(0s), std::future_status::timeout);
  identity.Stop();
  ASSERT_EQ(name.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(name.get(), L"127.0.0.1");
  silent.Release();
}

// One address whose server hangs must not hold up the names of other
// addresses, nor the cache or the search settings.
TEST(SSLSiteIdentity, SlowFetchHoldsUpOnlyItsOwnCaller) {
  std::mutex lock;
  std::condition_variable changed;
  bool slowEntered = false;
  bool release = false;
  SSLSiteIdentity identity([&](const std::wstring& address) -> std::optional<std::wstring> {
    if (address != L"192.0.2.1") return L"fast.kinshield.test";
    std::unique_lock guard(lock);
    slowEntered = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
    return L"slow.kinshield.test";
  });

  auto slow = std::async(std::launch::async, [&] { return identity.GetSiteName(L"192.0.2.1"); });
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return slowEntered; }));
  }
  auto others = std::async(std::launch::async, [&] {
    const std::wstring name = identity.GetSiteName(L"192.0.2.2");
    identity.ClearCache();
    std::wstring address;
    std::uint16_t port = 0;
    identity.GetNoSSLSearchTarget(L"unrelated.example", address, port);
    return name;
  });
  const bool othersDone = others.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(othersDone) << "a fetch in progress blocked other callers";
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(slow.get(), L"slow.kinshield.test");
  if (othersDone) {
    EXPECT_EQ(others.get(), L"fast.kinshield.test");
  }
}

TEST(SSLSiteIdentity, ManyThreadsShareOneCache) {
  std::atomic<int> calls{0};
  SSLSiteIdentity identity([&](const std::wstring& address) {
    ++calls;
    return std::optional<std::wstring>(L"name-of-" + address);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::wstring address = L"10.0.0." + std::to_wstring((i + t) % 16);
        EXPECT_EQ(identity.GetSiteName(address), L"name-of-" + address);
        if (i % 50 == 49) identity.ClearCache();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GE(calls.load(), 16);
}

class NoSSLSearchTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_settings.Create(HKEY_LOCAL_MACHINE, kSettingsKey), ERROR_SUCCESS);
    ASSERT_EQ(m_settings.SetString(kSSLSearchWebHostValue, L"search.kinshield.test"), ERROR_SUCCESS);
    ASSERT_EQ(m_settings.SetString(kSSLSearchStaticDomainValue, L"static.kinshield.test"), ERROR_SUCCESS);
    ASSERT_EQ(m_settings.SetString(kNoSSLSearchHostValue, L"localhost"), ERROR_SUCCESS);
  }
  void TearDown() override {
    m_settings.DeleteValue(kSSLSearchWebHostValue);
    m_settings.DeleteValue(kSSLSearchStaticDomainValue);
    m_settings.DeleteValue(kNoSSLSearchHostValue);
  }

  platform::registry::RegKey m_settings;
};

TEST_F(NoSSLSearchTarget, SearchHostsGoToTheNoSSLAddress) {
  SSLSiteIdentity identity(SSLSiteIdentity::NameFetcher(nullptr));
  const struct {
    const wchar_t* name;
    bool redirected;
  } cases[] = {
      {L"search.kinshield.test", true},
      {L"*.static.kinshield.test", true},
      {L"SEARCH.Kinshield.Test", true},
      {L"www.search.kinshield.test.example", true},  // "contains", as the rule says
      {L"kinshield.test", false},
      {L"other.example", false},
      {L"", false},
  };
  for (const auto& c : cases) {
    std::wstring address = L"untouched";
    std::uint16_t port = 1;
    EXPECT_EQ(identity.GetNoSSLSearchTarget(c.name, address, port), c.redirected)
        << std::string(c.name, c.name + std::wcslen(c.name));
    EXPECT_EQ(address, c.redirected ? L"127.0.0.1" : L"untouched");
    EXPECT_EQ(port, c.redirected ? 443 : 1);
  }
}

TEST_F(NoSSLSearchTarget, SettingsAreReadOnceAndEmptyMeansDefault) {
  ASSERT_EQ(m_settings.SetString(kSSLSearchWebHostValue, L""), ERROR_SUCCESS);
  SSLSiteIdentity identity(SSLSiteIdentity::NameFetcher(nullptr));
  std::wstring address;
  std::uint16_t port = 0;
  // An empty host must not match every name.
  EXPECT_FALSE(identity.GetNoSSLSearchTarget(L"anything.example", address, port));
  EXPECT_TRUE(identity.GetNoSSLSearchTarget(std::wstring(L"x.") + kDefaultSSLSearchWebHost, address, port));
  EXPECT_EQ(address, L"127.0.0.1");

  ASSERT_EQ(m_settings.SetString(kSSLSearchWebHostValue, L"anything.example"), ERROR_SUCCESS);
  EXPECT_FALSE(identity.GetNoSSLSearchTarget(L"anything.example", address, port));  // kept from the first call
}

TEST_F(NoSSLSearchTarget, UnresolvableHostGivesEmptyTarget) {
  // A label longer than DNS allows fails before any query is sent.
  ASSERT_EQ(m_settings.SetString(kNoSSLSearchHostValue, std::wstring(70, L'n') + L".kinshield.test"), ERROR_SUCCESS);
  SSLSiteIdentity identity(SSLSiteIdentity::NameFetcher(nullptr));
  std::wstring address = L"untouched";
  std::uint16_t port = 0;
  EXPECT_TRUE(identity.GetNoSSLSearchTarget(L"search.kinshield.test", address, port));
  EXPECT_EQ(address, L"");
  EXPECT_EQ(port, 443);
}

// The whole road of an encrypted search: the server's certificate names the
// search host, and that name is sent to the no-SSL address.
TEST_F(NoSSLSearchTarget, CertificateNameOfSearchServerIsRedirected) {
  StandInTlsServer server(TestCertificate{{{"O", "Search Org"}, {"CN", "www.search.kinshield.test"}}});
  ASSERT_TRUE(server.ok());
  SSLSiteIdentity identity(FetchFromPort(server.port()));
  const std::wstring name = identity.GetSiteName(L"127.0.0.1");
  EXPECT_EQ(name, L"www.search.kinshield.test");
  std::wstring address;
  std::uint16_t port = 0;
  ASSERT_TRUE(identity.GetNoSSLSearchTarget(name, address, port));
  EXPECT_EQ(address, L"127.0.0.1");
  EXPECT_EQ(port, 443);
}

}  // namespace
}  // namespace core::service
