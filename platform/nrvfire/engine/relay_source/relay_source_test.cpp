// The relay source with an engine in this process, the stub plug-in and a
// program running as a filtered user, in a private network namespace. Needs
// root; skipped with the reason otherwise.
#include "platform/nrvfire/engine/relay_source/relay_source.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pwd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/thread_reactor.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/netfilter/nf_tables_socket.h"
#include "platform/nrvfire/engine/testing/engine_test_support.h"
#include "tests/testkit/wait_until.h"

namespace platform::nrvfire {
namespace {

using netfilter::Endpoint;
using netfilter::testing::ClientProcess;
using netfilter::testing::ClientResult;
using netfilter::testing::EchoServer;
using netfilter::testing::EnterPrivateNetwork;
using netfilter::testing::UnusedOrdinaryUid;
using testing::EngineHarness;
using testing::kPlugin;
using testing::kProduct;
using testing::kProductClass;

constexpr auto kWait = std::chrono::seconds(10);

bool HasTable() {
  auto session = netfilter::NfTablesSocket::Open();
  return session != nullptr && session->HasTable("kinshield");
}

std::string Payload(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// The address of netfilter::testing::kOriginIpv4, where the servers listen.
NrvFire::FW_ADDRESS OriginAddress() { return testing::V4(192, 0, 2, 1); }

class RelaySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& why_not = EnterPrivateNetwork();
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    m_uid = UnusedOrdinaryUid();
  }

  // An engine whose relay source runs once Register() registers the point
  // product, its call-everything-to-the-plug-in policy and the stub.
  void MakeEngine(std::chrono::milliseconds decisionWait = std::chrono::seconds(30),
                  const std::function<void(RelaySourceOptions&)>& adjust = nullptr) {
    m_harness = std::make_unique<EngineHarness>(decisionWait);
    RelaySourceOptions options;
    options.filteredUids = {m_uid};
    options.decisionWait = decisionWait;
    if (adjust) adjust(options);
    Journal* journal = &m_harness->engine.journal();
    options.log = [journal](std::string_view line) { journal->Write(std::string(line)); };
    auto source = std::make_unique<RelayConnectionSource>(options);
    m_source = source.get();
    m_harness->engine.AddSource(std::move(source));
  }

  void Register() {
    m_harness->Start();
    const auto started = m_harness->Journal("source-start");
    ASSERT_FALSE(started.empty());
    ASSERT_EQ(started.back(), "source-start status=0");
  }

  StubPlugin& stub() { return m_harness->stub; }

  bool JournalHas(const std::string& prefix) { return !m_harness->Journal(prefix).empty(); }

  // Every flow the source opened is closed again in the engine.
  void ExpectEveryFlowClosed() {
    EXPECT_TRUE(testkit::WaitUntil([&] {
      return m_harness->engine.OpenFlowCount() == 0 && m_source->FlowCount() == 0;
    }));
    EXPECT_EQ(m_harness->Journal("flow-open").size(), m_harness->Journal("flow-close").size());
  }

  uid_t m_uid = 0;
  std::unique_ptr<EngineHarness> m_harness;
  RelayConnectionSource* m_source = nullptr;
};

TEST_F(RelaySourceTest, AllowedConnectionCarriesBytesBothWaysAndNamesTheProgram) {
  struct Case {
    const char* name;
    Endpoint at;
    bool inspect;
    std::size_t size;
  };
  for (const Case& c : {Case{"IPv4, inspected", netfilter::testing::Origin4(0), true, 100'000},
                        Case{"IPv4, not inspected", netfilter::testing::Origin4(0), false, 100'000},
                        Case{"IPv6, inspected", netfilter::testing::Origin6(0), true, 3'000}}) {
    SCOPED_TRACE(c.name);
    EchoServer server(c.at);
    if (!server.ok()) {
      ADD_FAILURE() << "cannot listen on " << c.at.ToString();
      continue;
    }
    MakeEngine();
    StubAnswer connect;
    connect.needData = c.inspect;
    stub().SetAnswer(StubCallback::kConnectOutbound, connect);
    Register();

    const std::string payload = Payload(c.size);
    ClientProcess client(m_uid, server.endpoint(), payload);
    const pid_t pid = client.pid();
    const ClientResult result = client.Finish();
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.connect_error, 0);
    EXPECT_EQ(result.io_error, 0);
    EXPECT_TRUE(result.received == payload) << result.received.size() << " bytes";

    const auto opened = m_harness->Journal("flow-open");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(opened[0].find(" dir=out pid=" + std::to_string(pid) + " user=S-1-22-1-" + std::to_string(m_uid)),
              std::string::npos)
        << opened[0];
    const std::string remote = c.at.is_v4() ? "remote=192.0.2.1:" : "remote=[2001:0db8:0000:0000:0000:0000:0000:0001]:";
    EXPECT_NE(opened[0].find(remote + std::to_string(server.endpoint().port) + " local="), std::string::npos)
        << opened[0];
    std::string seen;
    for (const auto& chunk : stub().Chunks()) seen += chunk;
    EXPECT_EQ(seen.size(), c.inspect ? 2 * payload.size() : 0u);
    EXPECT_EQ(server.WaitForFinished(1).at(0).received.size(), payload.size());
    ExpectEveryFlowClosed();
    EXPECT_TRUE(testkit::WaitUntil([&] { return stub().Closed() == 1; }));
    m_harness.reset();
  }
}

TEST_F(RelaySourceTest, BlockAndResetGivesTheProgramAReset) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  MakeEngine();
  StubAnswer connect;
  connect.action = NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION;
  stub().SetAnswer(StubCallback::kConnectOutbound, connect);
  Register();

  ClientProcess client(m_uid, server.endpoint(), "GET / HTTP/1.1\r\n\r\n");
  const ClientResult result = client.Finish();
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.io_error, ECONNRESET);
  EXPECT_EQ(result.received, "");
  EXPECT_EQ(server.accepted(), 0u);
  ExpectEveryFlowClosed();
}

TEST_F(RelaySourceTest, AbsorbedConnectionReachesNoServerAndEndsInOrder) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  MakeEngine();
  StubAnswer connect;
  connect.action = NrvFire::FW_ACTION_ABSORB;
  stub().SetAnswer(StubCallback::kConnectOutbound, connect);
  Register();

  ClientProcess client(m_uid, server.endpoint(), "GET / HTTP/1.1\r\n\r\n");
  const ClientResult result = client.Finish();
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "");
  EXPECT_EQ(server.accepted(), 0u);
  EXPECT_TRUE(JournalHas("apply conn=1 dir=out absorb len=18"));
  ExpectEveryFlowClosed();
}

TEST_F(RelaySourceTest, AbsorbedRequestWithInjectionGivesTheProgramExactlyTheInjectedBytes) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  MakeEngine();
  StubAnswer outbound;
  outbound.action = NrvFire::FW_ACTION_ABSORB;
  outbound.injectInbound = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  stub().SetAnswer(StubCallback::kOutbound, outbound);
  Register();

  ClientProcess client(m_uid, server.endpoint(), "GET /blocked HTTP/1.1\r\n\r\n");
  const ClientResult result = client.Finish();
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, *outbound.injectInbound);
  EXPECT_EQ(server.WaitForFinished(1).at(0).received, "");
  ExpectEveryFlowClosed();
}

TEST_F(RelaySourceTest, RedirectedConnectionReachesTheOtherServer) {
  EchoServer wanted;
  EchoServer other;
  ASSERT_TRUE(wanted.ok() && other.ok());
  MakeEngine();
  StubAnswer redirect;
  redirect.redirectAddress = OriginAddress();
  redirect.redirectPort = other.endpoint().port;
  stub().SetAnswer(StubCallback::kRedirect, redirect);
  Register();

  ClientProcess client(m_uid, wanted.endpoint(), "GET / HTTP/1.1\r\n\r\n");
  const ClientResult result = client.Finish();
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(other.WaitForFinished(1).at(0).received, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(wanted.accepted(), 0u);
  ExpectEveryFlowClosed();
}

TEST_F(RelaySourceTest, ChunkLeftPendingIsResetByTheEngineAfterItsBound) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  MakeEngine(std::chrono::milliseconds(200));
  StubAnswer outbound;
  outbound.completion = StubAnswer::Completion::kNever;
  stub().SetAnswer(StubCallback::kOutbound, outbound);
  Register();

  ClientProcess client(m_uid, server.endpoint(), "GET / HTTP/1.1\r\n\r\n");
  const ClientResult result = client.Finish();
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.io_error, ECONNRESET);
  EXPECT_EQ(result.received, "");
  EXPECT_TRUE(JournalHas("timeout conn=1 dir=out"));
  EXPECT_TRUE(JournalHas("reset conn=1 why=action"));
  // The engine, not the relay's own, longer, timeout.
  for (const std::string& line : m_harness->Journal("relay-source relay: connection ")) {
    EXPECT_EQ(line.find("no data decision in time"), std::string::npos) << line;
  }
  ExpectEveryFlowClosed();
}

// One loop carries both connections: while the plug-in keeps one chunk
// pending, the loop goes on with the other connection, and the late
// completion sends the held request on.
TEST_F(RelaySourceTest, AChunkPendingWithThePlugInHoldsUpNoOtherConnectionOfItsLoop) {
  EchoServer slow;
  EchoServer quick;
  ASSERT_TRUE(slow.ok() && quick.ok());
  MakeEngine(std::chrono::seconds(30), [](RelaySourceOptions& options) { options.relayThreads = 1; });
  StubAnswer outbound;
  outbound.action = NrvFire::FW_ACTION_ALLOW;
  outbound.completion = StubAnswer::Completion::kHold;
  const std::uint16_t slowPort = htons(slow.endpoint().port);
  stub().SetHoldFilter([slowPort](NrvFire::IRequest* request) {
    return request->GetConnection()->GetRemotePort() == slowPort;
  });
  stub().SetAnswer(StubCallback::kOutbound, outbound);
  Register();

  ClientProcess held(m_uid, slow.endpoint(), "held request");
  ASSERT_TRUE(stub().WaitHeld(1, kWait));
  ClientProcess other(m_uid, quick.endpoint(), "other request");
  const ClientResult passed = other.Finish();
  ASSERT_TRUE(passed.completed);
  EXPECT_EQ(passed.received, "other request");

  std::optional<NrvFire::FWSTATUS> status;
  std::thread completer([&] { status = stub().CompleteOldestHeld(); });
  completer.join();
  EXPECT_EQ(status, NrvFire::FWSTATUS_SUCCESS);
  const ClientResult result = held.Finish();
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "held request");
  ExpectEveryFlowClosed();
}

TEST_F(RelaySourceTest, UnregisteringResetsOpenConnectionsAndRemovesTheTable) {
  // A server that never reads nor answers: the connection stays open.
  UniqueFd silent = netfilter::testing::ListenOn(netfilter::testing::Origin4(0));
  ASSERT_TRUE(silent);
  const Endpoint at = *netfilter::LocalEndpointOf(silent.Get());
  MakeEngine();
  Register();
  EXPECT_TRUE(HasTable());

  ClientProcess client(m_uid, at, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(testkit::WaitUntil([&] { return stub().Calls(StubCallback::kOutbound) == 1; }));
  m_harness->Stop();
  const ClientResult result = client.Finish();
  silent.Reset();
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.io_error, ECONNRESET);
  EXPECT_FALSE(HasTable());
  EXPECT_TRUE(JournalHas("source-stop"));
  ExpectEveryFlowClosed();
}

// The source takes its own lock around the post of an engine call; a pool
// that ran the call on the posting thread then waited for that lock for
// good. Now the call is refused and the connection reset.
TEST_F(RelaySourceTest, WithoutAThreadForTheEngineCallTheConnectionIsReset) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  MakeEngine(std::chrono::seconds(30), [](RelaySourceOptions& options) {
    options.calls.startThread = [](std::function<void()>) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
  });
  Register();

  ClientProcess client(m_uid, server.endpoint(), "GET / HTTP/1.1\r\n\r\n");
  const ClientResult result = client.Finish();
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.io_error, ECONNRESET);
  EXPECT_EQ(result.received, "");
  EXPECT_EQ(server.accepted(), 0u);
  // The relay's loops take ids in turns: the first connection's id names
  // whichever loop accepted it.
  EXPECT_TRUE(JournalHas("relay-source no thread for the engine call of connection "));
  EXPECT_TRUE(m_harness->Journal("flow-open").empty());
  ExpectEveryFlowClosed();
}

// A plug-in that decides a connection without waiting is called on the
// relay's loop: no pool thread is needed (the pool here can have none), and
// a connect decision left pending completes from another thread.
TEST_F(RelaySourceTest, AConnectDecidedWithoutWaitingNeedsNoPoolThread) {
  struct Case {
    const char* name;
    bool pending;
    NrvFire::FW_ACTION action;
    bool carried;
  };
  for (const Case& c : {Case{"decided at once", false, NrvFire::FW_ACTION_ALLOW, true},
                        Case{"pending, then allowed", true, NrvFire::FW_ACTION_ALLOW, true},
                        Case{"pending, then reset", true, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION, false}}) {
    SCOPED_TRACE(c.name);
    EchoServer server;
    ASSERT_TRUE(server.ok());
    MakeEngine(std::chrono::seconds(30), [](RelaySourceOptions& options) {
      options.calls.startThread = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      };
    });
    stub().SetConnectWithoutWaiting(true);
    StubAnswer connect;
    connect.action = c.action;
    connect.connectPending = c.pending;
    stub().SetAnswer(StubCallback::kConnectOutbound, connect);
    // The plug-in is handed the loop its callback runs on.
    std::atomic<bool> namedItsLoop{false};
    stub().SetHook([&](StubCallback callback, NrvFire::IRequest* request) {
      if (callback != StubCallback::kConnectOutbound) return;
      namedItsLoop = request->NetworkReactor() != nullptr && request->NetworkReactor() == platform::ThreadReactor::Current();
    });
    Register();

    ClientProcess client(m_uid, server.endpoint(), "GET / HTTP/1.1\r\n\r\n");
    if (c.pending) {
      ASSERT_TRUE(stub().WaitHeld(1, kWait));
      EXPECT_EQ(stub().CompleteHeld(), std::vector<NrvFire::FWSTATUS>{NrvFire::FWSTATUS_SUCCESS});
    }
    const ClientResult result = client.Finish();
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.received, c.carried ? "GET / HTTP/1.1\r\n\r\n" : "");
    EXPECT_EQ(result.io_error, c.carried ? 0 : ECONNRESET);
    EXPECT_EQ(server.accepted(), c.carried ? 1u : 0u);
    EXPECT_FALSE(JournalHas("relay-source no thread"));
    EXPECT_TRUE(namedItsLoop);
    ExpectEveryFlowClosed();
    m_harness.reset();
  }
}

// A connect decision left pending past the engine's bound resets the
// program's connection; the plug-in's late completion is refused.
TEST_F(RelaySourceTest, AConnectLeftPendingIsResetByTheEngineAfterItsBound) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  MakeEngine(std::chrono::milliseconds(200));
  stub().SetConnectWithoutWaiting(true);
  StubAnswer connect;
  connect.action = NrvFire::FW_ACTION_ALLOW;
  connect.connectPending = true;
  stub().SetAnswer(StubCallback::kConnectOutbound, connect);
  Register();

  ClientProcess client(m_uid, server.endpoint(), "GET / HTTP/1.1\r\n\r\n");
  const ClientResult result = client.Finish();
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.io_error, ECONNRESET);
  EXPECT_EQ(server.accepted(), 0u);
  EXPECT_TRUE(JournalHas("timeout conn=1 connect"));
  ASSERT_TRUE(testkit::WaitUntil([&] { return stub().Closed() == 1; }));
  EXPECT_EQ(stub().CompleteHeld(), std::vector<NrvFire::FWSTATUS>{NrvFire::FWSTATUS_NOT_FOUND});
  ExpectEveryFlowClosed();
}

// One user's connections wait on a plug-in that never answers them (their
// client is silent) and hold every call that user may have at once; another
// user's connection is still decided and carried.
TEST_F(RelaySourceTest, OneUsersUnansweredConnectionsDoNotDelayAnotherUser) {
  uid_t other = m_uid - 1;
  while (other > 1000 && getpwuid(other) != nullptr) --other;
  EchoServer silentUsers;
  EchoServer otherUsers;
  ASSERT_TRUE(silentUsers.ok() && otherUsers.ok());
  constexpr std::size_t kPerUser = 2;
  MakeEngine(std::chrono::seconds(30), [&](RelaySourceOptions& options) {
    options.filteredUids = {m_uid, other};
    options.calls.maxThreads = kPerUser;
    options.calls.maxPerKey = kPerUser;
  });
  // The connect callback of the first user's connections blocks until the
  // test lets go.
  std::mutex mutex;
  std::condition_variable changed;
  int blocked = 0;
  bool release = false;
  const std::uint16_t silentPort = htons(silentUsers.endpoint().port);
  stub().SetHook([&](StubCallback callback, NrvFire::IRequest* request) {
    if (callback != StubCallback::kConnectOutbound || request->GetConnection()->GetRemotePort() != silentPort) return;
    std::unique_lock lock(mutex);
    ++blocked;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  Register();

  std::vector<std::unique_ptr<ClientProcess>> silent;
  for (std::size_t i = 0; i < 2 * kPerUser; ++i) {
    silent.push_back(std::make_unique<ClientProcess>(m_uid, silentUsers.endpoint(), "waits"));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return blocked == static_cast<int>(kPerUser); }));
  }
  ClientProcess client(other, otherUsers.endpoint(), "GET / HTTP/1.1\r\n\r\n");
  const ClientResult result = client.Finish();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(blocked, static_cast<int>(kPerUser));
    release = true;
    changed.notify_all();
  }
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "GET / HTTP/1.1\r\n\r\n");
  for (auto& waiting : silent) EXPECT_EQ(waiting->Finish().received, "waits");
  ExpectEveryFlowClosed();
}

TEST_F(RelaySourceTest, RegisteringAndUnregisteringAHundredTimesInARowNeverHangs) {
  MakeEngine();
  for (int round = 0; round < 100; ++round) {
    NrvFire::IPyrolithControl* control = nullptr;
    ASSERT_EQ(m_harness->factory->RegisterPointProduct(&control, kProductClass, kProduct), 0);
    ASSERT_TRUE(HasTable()) << "round " << round;
    ASSERT_EQ(control->UnregisterById(kProduct), 0);
    control->Release();
    ASSERT_FALSE(HasTable()) << "round " << round;
  }
  EXPECT_EQ(m_harness->Journal("source-start status=0").size(), 100u);
  EXPECT_EQ(m_harness->Journal("source-stop").size(), 100u);

  // And it still relays afterwards.
  EchoServer server;
  ASSERT_TRUE(server.ok());
  Register();
  ClientProcess client(m_uid, server.endpoint(), "again");
  EXPECT_EQ(client.Finish().received, "again");
}

// Needs neither root nor a namespace: the uids are refused before anything
// is installed.
TEST(RelaySource, AFailedStartIsJournaledAndTheEngineGoesOnWithoutIt) {
  EngineHarness harness;
  RelaySourceOptions options;
  options.filteredUids = {0};
  Journal* journal = &harness.engine.journal();
  options.log = [journal](std::string_view line) { journal->Write(std::string(line)); };
  harness.engine.AddSource(std::make_unique<RelayConnectionSource>(options));
  harness.Start();
  EXPECT_EQ(harness.Journal("source-start"), std::vector<std::string>{"source-start status=failed"});
  const auto failures = harness.Journal("relay-source cannot intercept connections: ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("0"), std::string::npos) << failures[0];
  // The simulator still reaches the engine.
  harness.Browse();
  EXPECT_EQ(harness.Journal("flow-open").size(), 1u);
}

}  // namespace
}  // namespace platform::nrvfire
