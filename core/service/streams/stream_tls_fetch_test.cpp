// A member's encrypted connections while the certificate of one server is
// being fetched: the server takes the fetch's connection and never answers
// its handshake, and her other connections are decided meanwhile; once the
// fetch fails, that failure is remembered, and the next connection to the
// server is decided without another fetch.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/service/connection/testing/tls_hello_bytes.h"
#include "core/service/filter/filter.h"
#include "core/service/filter/testing/scripted_client_questions.h"
#include "core/service/session/session_manager.h"
#include "core/service/streams/stream_callbacks.h"
#include "platform/nrvfire/engine/testing/engine_test_support.h"
#include "platform/tls/testing/stand_in_tls_server.h"
#include "tests/testkit/wait_until.h"

namespace core::service {
namespace {

using platform::nrvfire::SimRecord;
using platform::nrvfire::testing::EngineHarness;
using platform::nrvfire::testing::V4;
using platform::tls::testing::StandInTlsServer;
using platform::tls::testing::TestCertificate;

constexpr wchar_t kFetchKidSid[] = L"S-1-22-1-1000";  // the harness's browser runs as uid 1000
const TestCertificate kFineSite{{{"O", "Kinshield Test"}, {"CN", "site.kinshield.test"}}};

class TlsFetchBesideTest : public ::testing::Test {
 protected:
  TlsFetchBesideTest() {
    StreamInspectorParts parts;
    parts.sessions = [this] { return m_sessions; };
    m_inspector.emplace(std::move(parts));
  }
  ~TlsFetchBesideTest() override {
    m_silent.Release();
    for (std::thread& sender : m_senders) sender.join();
  }

  void SetUp() override {
    ASSERT_TRUE(m_silent.ok());
    ASSERT_TRUE(m_fine.ok());
    ASSERT_NE(m_sessions->CreateWindowsSession(L"pc\\kid", kFetchKidSid, 2, LogonType_Interactive), nullptr);
    CFilter* filter = m_sessions->FindFilter(kFetchKidSid);
    ASSERT_NE(filter, nullptr);
    filter->Lists().RefreshUserData();
    filter->Client().GetClientState();
    m_h.Start([](NrvFire::IRuleBuilder* rules, NrvFire::IPolicyBuilder* policy) {
      platform::nrvfire::testing::CallForAll(kStreamInspectorPluginId, rules, policy);
    });
    ASSERT_EQ(m_inspector->RegisterPlugin(m_h.control), 0);
  }

  // Her filter: a client that lets every site through and wants encrypted
  // sites categorised; certificates fetched from the servers themselves,
  // with bounds no fetch in this test reaches (the silent server's ends
  // when it lets go).
  static std::unique_ptr<CFilter> MakeFilter(std::wstring_view sid) {
    auto client = std::make_unique<CScriptedClientQuestions>();
    client->AnswerExact(L"PX:getclientstate", L"65540");
    client->AnswerExact(L"PX:queryautologin", L"PX:Y");
    client->AnswerPrefix(L"AR:", L"AR:ok");
    client->AnswerPrefix(L"AB:", L"AB:N");
    client->AnswerExact(L"PX:categorizessl", L"PX:Y");
    client->AnswerExact(L"EM:?,", L"EM:N");
    client->AnswerExact(L"PX:packetrules", L"0");
    client->AnswerExact(L"PX:packetwatch", L"0");
    client->SetDefault(L"N allowx#");
    SSLSiteOptions options;
    options.limits = {testkit::kWaitLimit * 2, testkit::kWaitLimit * 2};
    FilterParts parts;
    parts.client = std::move(client);
    parts.sites = std::make_unique<SSLSiteIdentity>(std::move(options));
    parts.settings = FilterSettings::Defaults();
    return std::make_unique<CFilter>(sid, std::move(parts));
  }

  // A connection of her browser to 127.0.0.1:`port`.
  std::size_t Open(std::uint16_t port) {
    const std::size_t c = m_h.Browse(port, V4(127, 0, 0, 1));
    EXPECT_EQ(m_h.sim.Record(c).decision.kind, platform::nrvfire::FlowVerdict::Kind::kConnect);
    return c;
  }

  // Sends `hello` on a thread of its own (the engine may hold the sender
  // while the hello is decided).
  void SendAside(std::size_t c, std::string hello) {
    m_senders.emplace_back([this, c, hello = std::move(hello)] { m_h.sim.Send(c, hello); });
  }
  bool Passed(std::size_t c, const std::string& hello) {
    return testkit::WaitUntil([&] { return m_h.sim.Record(c).toRemote == hello; });
  }
  // Her client's questions that contain `text`.
  std::size_t Asked(std::wstring_view text) {
    auto* client = static_cast<CScriptedClientQuestions*>(&m_sessions->FindFilter(kFetchKidSid)->Client());
    std::size_t count = 0;
    for (const std::wstring& question : client->Questions()) count += question.find(text) != std::wstring::npos;
    return count;
  }
  bool Undecided(std::size_t c) {
    const SimRecord record = m_h.sim.Record(c);
    return record.toRemote.empty() && !record.reset;
  }

  StandInTlsServer m_silent{kFineSite, StandInTlsServer::Behaviour::Silent};
  StandInTlsServer m_fine{kFineSite};
  std::shared_ptr<CSessionManager> m_sessions = std::make_shared<CSessionManager>(MakeFilter);
  std::optional<CStreamInspector> m_inspector;
  EngineHarness m_h;  // stops before the inspector goes
  std::vector<std::thread> m_senders;  // joined before the engine stops
};

TEST_F(TlsFetchBesideTest, HerOtherHttpsIsDecidedWhileOneServerHoldsItsCertificate) {
  const std::string stalledHello = testing::ClientHello("stalled.test");
  const std::size_t stalled = Open(m_silent.port());
  SendAside(stalled, stalledHello);
  // The fetch's connection is in: from here on the server holds it.
  ASSERT_TRUE(testkit::WaitUntil([&] { return m_silent.Accepted() == 1; }));

  struct Case {
    const char* what;
    std::uint16_t port;
    std::size_t certificateAsked;  // questions about the name in the server's certificate
  } const cases[] = {
      {"port 443: her HTTPS as usual", 443, 0},
      {"another port: the certificate fetched beside the held one", m_fine.port(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string hello = testing::ClientHello("fine.test");
    const std::size_t conn = Open(c.port);
    SendAside(conn, hello);
    EXPECT_TRUE(Passed(conn, hello));
    EXPECT_TRUE(Undecided(stalled)) << "the held fetch ended first";
    EXPECT_EQ(Asked(L"http://site.kinshield.test"), c.certificateAsked);
    m_h.sim.Close(conn);
  }

  // The server lets go: the fetch fails, and the held connection is decided
  // by its name and address.
  m_silent.Release();
  EXPECT_TRUE(Passed(stalled, stalledHello));
  m_h.sim.Close(stalled);
}

// A failed fetch is remembered: the next connection to the server does not
// wait for it again (a fetch now would be taken, and closed, by the server).
TEST_F(TlsFetchBesideTest, AFailedFetchIsRememberedForTheNextConnection) {
  const std::string hello = testing::ClientHello("stalled.test");
  const std::size_t first = Open(m_silent.port());
  SendAside(first, hello);
  ASSERT_TRUE(testkit::WaitUntil([&] { return m_silent.Accepted() == 1; }));
  m_silent.Release();
  ASSERT_TRUE(Passed(first, hello));
  m_h.sim.Close(first);

  const std::size_t second = Open(m_silent.port());
  SendAside(second, hello);
  EXPECT_TRUE(Passed(second, hello));
  EXPECT_EQ(m_silent.Accepted(), 1);
  m_h.sim.Close(second);
}

}  // namespace
}  // namespace core::service
