// The relay in its real setting: redirect rules in a private network
// namespace, a program running as a filtered uid, an echo server on
// loopback. Needs root; skipped with the reason otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <iterator>
#include <future>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/fd_pair.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/netfilter/testing/tcp_segments.h"
#include "platform/netfilter/testing/scratch_cgroup.h"
#include "platform/netfilter/connect_recorder.h"
#include "platform/netfilter/outbound_interceptor.h"
#include "platform/netfilter/relay_loop.h"
#include "tests/testkit/wait_until.h"

namespace platform::netfilter {
namespace {

using testing::ClientProcess;
using testing::ClientResult;
using testing::ConnectAs;
using testing::EchoServer;
using testing::EnterPrivateNetwork;
using testing::kWait;
using testing::ListenOn;
using testing::Origin4;
using testing::Origin6;
using testing::RecordingHandler;
using testing::UnusedOrdinaryUid;

std::string SelfExecutable() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& why_not = EnterPrivateNetwork();
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    m_uid = UnusedOrdinaryUid();
  }

  ::testing::AssertionResult StartInterceptor(RelayOptions options = {}, std::vector<std::uint32_t> uids = {}) {
    InterceptorConfig config;
    config.note_connects = false;  // nothing attached outside the test's namespace
    config.relay = std::move(options);
    config.uids = uids.empty() ? std::vector<std::uint32_t>{m_uid} : std::move(uids);
    std::string error;
    if (!m_interceptor.Start(config, &error)) return ::testing::AssertionFailure() << error;
    return ::testing::AssertionSuccess();
  }

  TcpRelay& relay() { return m_interceptor.relay(); }

  // Holds the loop of connection `id` in a task until `release` is set (or
  // kWait has passed); true once the loop is held.
  bool HoldLoopOf(std::uint64_t id, std::promise<void>& release) {
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> held = entered->get_future();
    std::shared_future<void> released = release.get_future().share();
    relay().Call(id, [entered, released] {
      entered->set_value();
      released.wait_for(kWait);
    });
    return held.wait_for(kWait) == std::future_status::ready;
  }

  // `burst` connections of m_uid, then one of `other`, each open (its first
  // byte echoed by `server`) before the next, so that a loop reports them
  // in this order; appended to `sockets`.
  void OpenBurstThenOther(int burst, std::uint32_t other, const Endpoint& server, std::vector<UniqueFd>& sockets) {
    for (int i = 0; i <= burst; ++i) {
      sockets.push_back(ConnectAs(i < burst ? m_uid : other, server));
      ASSERT_TRUE(sockets.back().Valid()) << i;
      char echoed = 0;
      ASSERT_EQ(send(sockets.back().Get(), "o", 1, MSG_NOSIGNAL), 1);
      ASSERT_EQ(recv(sockets.back().Get(), &echoed, 1, 0), 1);
    }
  }

  // Another unused ordinary uid than m_uid.
  uid_t OtherUid() const {
    const UidRange range = ReadLoginDefsUidRange();
    for (std::uint32_t uid = m_uid - 1; uid >= range.min; --uid) {
      if (getpwuid(uid) == nullptr) return uid;
    }
    return range.min;
  }

  uid_t m_uid = 0;
  RecordingHandler m_handler;
  OutboundInterceptor m_interceptor{&m_handler};
};

TEST_F(RelayTest, RelaysFilteredUsersConnectionAndNamesItsOwner) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(StartInterceptor());

  ClientProcess client(m_uid, server.endpoint(), "GET / HTTP/1.0\r\n\r\n");
  const pid_t child = client.pid();
  const ClientResult result = client.Finish();

  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.connect_error, 0);
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "GET / HTTP/1.0\r\n\r\n");
  const auto connects = m_handler.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  const ConnectionInfo& info = connects[0];
  EXPECT_EQ(info.destination, server.endpoint());
  EXPECT_EQ(info.uid, m_uid);
  EXPECT_EQ(info.pid, child);
  EXPECT_EQ(info.executable, SelfExecutable());
  // The program's own end: the kernel gave it the address it reaches the
  // server from.
  EXPECT_EQ(info.client.ToString().rfind(std::string(testing::kOriginIpv4) + ":", 0), 0u) << info.client.ToString();
  EXPECT_EQ(m_handler.Seen(info.id, Direction::kOutbound), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(m_handler.Seen(info.id, Direction::kInbound), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(m_handler.WaitForClosed(1).at(info.id), CloseReason::kFinished);
  // The server saw the relay's upstream socket, not the program's.
  const auto seen = server.WaitForFinished(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].peer, info.client);
}

// Where the kernel notes each connect's process, the owner comes from the
// note, with no look through /proc: the same owner as that look names.
TEST_F(RelayTest, TheOwnerNotedAtConnectIsTheProcessThatConnected) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  testing::ScratchCgroup cgroup;
  ASSERT_EQ(cgroup.why_not(), "");
  std::string why;
  RelayOptions options;
  options.connect_records = ConnectRecorder::Attach(cgroup.folder(), &why);
  ASSERT_NE(options.connect_records, nullptr) << why;
  ASSERT_TRUE(StartInterceptor(std::move(options)));

  ASSERT_TRUE(cgroup.Enter());
  ClientProcess client(m_uid, server.endpoint(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(cgroup.Leave());
  const pid_t child = client.pid();
  const ClientResult result = client.Finish();
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.received, "GET / HTTP/1.0\r\n\r\n");
  const auto connects = m_handler.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].uid, m_uid);
  EXPECT_EQ(connects[0].pid, child);
  EXPECT_EQ(connects[0].executable, SelfExecutable());
  EXPECT_TRUE(connects[0].processRead);
  EXPECT_EQ(relay().stats().owners_noted, 1u);
}

// Loopback stays between the machine's own programs: a server there sees
// the filtered user's own socket (so one that asks who is calling learns
// the real caller), and the relay sees nothing.
TEST_F(RelayTest, LeavesFilteredUsersLoopbackConnectionsAlone) {
  ASSERT_TRUE(StartInterceptor(RelayOptions{}, {m_uid}));
  for (const Endpoint& at : {Endpoint::Loopback4(0), *Endpoint::Parse("127.0.0.9:0"), Endpoint::Loopback6(0)}) {
    SCOPED_TRACE(at.ToString());
    EchoServer server(at);
    ASSERT_TRUE(server.ok());
    const Endpoint program = at.is_v4() ? *Endpoint::Parse("127.0.0.8:0") : Endpoint::Loopback6(0);
    const ClientResult result = ClientProcess(m_uid, server.endpoint(), "near", 1 << 16, program).Finish();
    EXPECT_EQ(result.connect_error, 0);
    EXPECT_EQ(result.received, "near");
    const auto seen = server.WaitForFinished(1);
    ASSERT_EQ(seen.size(), 1u);
    Endpoint from = seen[0].peer;
    from.port = 0;
    EXPECT_EQ(from, program);
  }
  EXPECT_EQ(relay().stats().accepted, 0u);
  EXPECT_EQ(m_handler.connect_count(), 0u);
}

TEST_F(RelayTest, LeavesRootsConnectionsAlone) {
  EchoServer server;
  ASSERT_TRUE(StartInterceptor());

  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  const socklen_t len = server.endpoint().ToSockaddr(&ss);
  ASSERT_EQ(connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  const Endpoint mine = *LocalEndpointOf(fd.Get());
  ASSERT_EQ(send(fd.Get(), "x", 1, 0), 1);
  shutdown(fd.Get(), SHUT_WR);
  char c;
  EXPECT_EQ(recv(fd.Get(), &c, 1, 0), 1);
  fd.Reset();

  const auto seen = server.WaitForFinished(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].peer, mine);
  EXPECT_EQ(relay().stats().accepted, 0u);
  EXPECT_EQ(m_handler.connect_count(), 0u);
}

TEST_F(RelayTest, ConnectDecisionsReachTheProgram) {
  EchoServer server;
  EchoServer other;
  const Endpoint closed_port = Origin4(1);  // nothing listens there
  struct Case {
    const char* name;
    Endpoint destination;
    RelayConnectVerdict decision;
    int io_error;
    std::string received;
    CloseReason reason;
  };
  const Case cases[] = {
      {"allow", server.endpoint(), RelayConnectVerdict::Allow(), 0, "ping", CloseReason::kFinished},
      {"allow, nothing listens", closed_port, RelayConnectVerdict::Allow(), ECONNRESET, "", CloseReason::kUpstreamFailed},
      {"reset", server.endpoint(), RelayConnectVerdict::Reset(), ECONNRESET, "", CloseReason::kReset},
      {"redirect", server.endpoint(), RelayConnectVerdict::Redirect(other.endpoint()), 0, "ping", CloseReason::kFinished},
      {"redirect onto the relay", server.endpoint(), RelayConnectVerdict::Redirect(Endpoint::Loopback4(0)), ECONNRESET,
       "", CloseReason::kReset},
  };
  ASSERT_TRUE(StartInterceptor());
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayConnectVerdict decision = c.decision;
    if (decision.action == RelayConnectVerdict::Action::kRedirect && decision.redirect_to.port == 0) {
      decision.redirect_to.port = relay().port();
    }
    m_handler.AnswerConnects([decision](const ConnectionInfo&) { return decision; });
    const ClientResult result = ClientProcess(m_uid, c.destination, "ping").Finish();
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.connect_error, 0);
    EXPECT_EQ(result.io_error, c.io_error);
    EXPECT_EQ(result.received, c.received);
    const auto connects = m_handler.WaitForConnects(++n);
    ASSERT_EQ(connects.size(), n);
    EXPECT_EQ(m_handler.WaitForClosed(n).at(connects.back().id), c.reason);
  }
  // The redirected connection reached the other server only.
  EXPECT_EQ(server.WaitForFinished(1).size(), 1u);
  ASSERT_EQ(other.WaitForFinished(1).size(), 1u);
  EXPECT_EQ(other.WaitForFinished(1)[0].received, "ping");
}

TEST_F(RelayTest, DataDecisionsShapeBothDirections) {
  EchoServer server;
  struct Case {
    const char* name;
    ChunkVerdict outbound;
    ChunkVerdict inbound;
    std::string server_got;  // "?" when the server may see anything
    std::string client_got;
    int io_error;
  };
  const Case cases[] = {
      {"pass", ChunkVerdict::Pass(), ChunkVerdict::Pass(), "hello", "hello", 0},
      {"drop outbound", ChunkVerdict::Drop(), ChunkVerdict::Pass(), "", "", 0},
      {"replace outbound", ChunkVerdict::Replace("bye, longer"), ChunkVerdict::Pass(), "bye, longer", "bye, longer",
       0},
      {"replace inbound", ChunkVerdict::Pass(), ChunkVerdict::Replace(std::string("in\0jected", 9)), "hello",
       std::string("in\0jected", 9), 0},
      {"replace by nothing", ChunkVerdict::Replace(""), ChunkVerdict::Pass(), "", "", 0},
      {"reset outbound", ChunkVerdict::Reset(), ChunkVerdict::Pass(), "?", "", ECONNRESET},
      {"reset inbound", ChunkVerdict::Pass(), ChunkVerdict::Reset(), "hello", "", ECONNRESET},
  };
  ASSERT_TRUE(StartInterceptor());
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_handler.AnswerData([outbound = c.outbound, inbound = c.inbound](Direction d, std::string_view) {
      return d == Direction::kOutbound ? outbound : inbound;
    });
    const ClientResult result = ClientProcess(m_uid, server.endpoint(), "hello").Finish();
    ++n;
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.io_error, c.io_error);
    EXPECT_EQ(result.received, c.client_got);
    const auto seen = server.WaitForFinished(n);
    ASSERT_EQ(seen.size(), n);
    if (c.server_got != "?") {
      EXPECT_EQ(seen.back().received, c.server_got);
    }
  }
}

// A read is acknowledged at once (TCP_QUICKACK) unless its chunk ended a
// message by the handler's word: the sender of a finished message waits for
// the other side, and only a sender in the middle of one may be held back
// by its Nagle waiting for our delayed acknowledgement.
TEST_F(RelayTest, OnlyReadsThatEndAMessageGoWithoutAQuickAck) {
  EchoServer server;
  struct Case {
    const char* name;
    bool inspect;
    ChunkVerdict outbound;  // the client's one chunk
    ChunkVerdict inbound;   // the echo
    bool quick_acks;        // any at all
  };
  ChunkVerdict marked_pass = ChunkVerdict::Pass();
  marked_pass.EndsMessage();
  ChunkVerdict marked_pending = ChunkVerdict::Pending();
  marked_pending.EndsMessage();
  const Case cases[] = {
      {"unmarked", true, ChunkVerdict::Pass(), ChunkVerdict::Pass(), true},
      {"both marked", true, marked_pass, marked_pass, false},
      {"a marked chunk held for its decision", true, marked_pending, marked_pass, false},
      {"only the request marked", true, marked_pass, ChunkVerdict::Pass(), true},
      {"not inspected", false, ChunkVerdict::Pass(), ChunkVerdict::Pass(), true},
  };
  ASSERT_TRUE(StartInterceptor());
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_handler.AnswerConnects([inspect = c.inspect](const ConnectionInfo&) { return RelayConnectVerdict::Allow(inspect); });
    m_handler.AnswerData([outbound = c.outbound, inbound = c.inbound](Direction d, std::string_view) {
      return d == Direction::kOutbound ? outbound : inbound;
    });
    const std::uint64_t before = relay().stats().quick_acks;
    ClientProcess client(m_uid, server.endpoint(), "hello");
    ++n;
    const auto connects = m_handler.WaitForConnects(n);
    ASSERT_EQ(connects.size(), n);
    if (c.outbound.action == ChunkVerdict::Action::kPending) {
      ASSERT_EQ(m_handler.WaitForSeen(connects.back().id, Direction::kOutbound, 5), "hello");
      relay().ResolveData(connects.back().id, Direction::kOutbound, ChunkVerdict::Pass());
    }
    const ClientResult result = client.Finish();
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.received, "hello");
    // Every read of the connection is behind it once it is closed.
    ASSERT_EQ(m_handler.WaitForClosed(n).size(), n);
    const std::uint64_t quick_acks = relay().stats().quick_acks - before;
    if (c.quick_acks) {
      EXPECT_GT(quick_acks, 0u);
    } else {
      EXPECT_EQ(quick_acks, 0u);
    }
  }
}

TEST_F(RelayTest, PendingConnectIsAnsweredFromAnotherThread) {
  EchoServer server;
  m_handler.AnswerConnects([](const ConnectionInfo&) { return RelayConnectVerdict::Pending(); });
  ASSERT_TRUE(StartInterceptor());

  ClientProcess client(m_uid, server.endpoint(), "later");
  const auto connects = m_handler.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(server.accepted(), 0u);
  std::thread([&] { relay().ResolveConnect(connects[0].id, RelayConnectVerdict::Allow()); }).join();
  const ClientResult result = client.Finish();
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "later");
}

// Every loop accepts connections of its own; each id names the loop that
// holds it, so that an answer from another thread reaches its connection.
TEST_F(RelayTest, EachLoopsConnectionsAreAnsweredThroughTheirIds) {
  EchoServer server;
  std::mutex mutex;
  std::map<std::uint64_t, const RelayLoop*> loop_of;
  m_handler.AnswerConnects([&](const ConnectionInfo& info) {
    std::lock_guard<std::mutex> lock(mutex);
    loop_of[info.id] = RelayLoop::Current();
    return RelayConnectVerdict::Pending();
  });
  RelayOptions options;
  options.threads = 4;
  ASSERT_TRUE(StartInterceptor(options));

  constexpr std::size_t kClients = 16;
  std::vector<std::unique_ptr<ClientProcess>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<ClientProcess>(m_uid, server.endpoint(), "hello " + std::to_string(i)));
  }
  const auto connects = m_handler.WaitForConnects(kClients);
  ASSERT_EQ(connects.size(), kClients);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(loop_of.size(), kClients) << "ids are unique";
    std::map<std::uint64_t, const RelayLoop*> by_turn;
    std::set<const RelayLoop*> loops;
    for (const auto& [id, loop] : loop_of) {
      ASSERT_NE(loop, nullptr);
      const auto [it, first] = by_turn.emplace((id - 1) % options.threads, loop);
      EXPECT_EQ(it->second, loop) << "connection " << id << " is on another loop than its id names";
      if (first) {
        EXPECT_TRUE(loops.insert(loop).second) << "two turns of ids on one loop";
      }
    }
  }
  std::thread([&] {
    for (const ConnectionInfo& info : connects) relay().ResolveConnect(info.id, RelayConnectVerdict::Allow());
  }).join();
  for (std::size_t i = 0; i < kClients; ++i) {
    const ClientResult result = clients[i]->Finish();
    EXPECT_EQ(result.io_error, 0);
    EXPECT_EQ(result.received, "hello " + std::to_string(i));
  }
}

TEST_F(RelayTest, PendingDataIsHeldUntilAnsweredOrReset) {
  EchoServer server;
  m_handler.AnswerData([](Direction d, std::string_view) {
    return d == Direction::kOutbound ? ChunkVerdict::Pending() : ChunkVerdict::Pass();
  });
  ASSERT_TRUE(StartInterceptor());

  // Answered: the held chunk goes on as the answer says.
  ClientProcess answered(m_uid, server.endpoint(), "held");
  auto connects = m_handler.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  ASSERT_EQ(m_handler.WaitForSeen(connects[0].id, Direction::kOutbound, 4), "held");
  relay().ResolveData(connects[0].id, Direction::kOutbound, ChunkVerdict::Replace("freed"));
  ClientResult result = answered.Finish();
  EXPECT_EQ(result.received, "freed");

  // Reset by id while held.
  ClientProcess reset(m_uid, server.endpoint(), "held");
  connects = m_handler.WaitForConnects(2);
  ASSERT_EQ(connects.size(), 2u);
  relay().Reset(connects[1].id);
  result = reset.Finish();
  EXPECT_EQ(result.io_error, ECONNRESET);
  EXPECT_EQ(m_handler.WaitForClosed(2).at(connects[1].id), CloseReason::kReset);
}

// A task that the loop runs may post another for the same loop (a
// decision's end posts the held chunk's release): it runs in the same round,
// with no wait of the loop in between, yet a chain of such posts still lets
// the loop wait for its descriptors after a few of them.
TEST_F(RelayTest, TasksPostedByTasksRunInTheirRoundButDoNotHoldTheLoop) {
  EchoServer server;
  m_handler.AnswerData([](Direction, std::string_view) { return ChunkVerdict::Pending(); });
  RelayOptions options;
  options.threads = 1;  // its wake-ups are the relay's
  ASSERT_TRUE(StartInterceptor(options));
  ClientProcess client(m_uid, server.endpoint(), "held");
  const auto connects = m_handler.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  ASSERT_EQ(m_handler.WaitForSeen(connects[0].id, Direction::kOutbound, 4), "held");
  const std::uint64_t id = connects[0].id;

  // Each step notes the wake-ups so far and posts the next, until the loop
  // waited in between (or far past any bound).
  constexpr std::size_t kMostSteps = 1000;
  std::vector<std::uint64_t> seen;
  std::promise<void> ended;
  std::function<void()> step = [&] {
    seen.push_back(relay().stats().wakeups);
    if (seen.size() < kMostSteps && seen.back() == seen.front()) return relay().Call(id, step);
    ended.set_value();
  };
  relay().Call(id, step);
  ASSERT_EQ(ended.get_future().wait_for(kWait), std::future_status::ready);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1], seen[0]) << "the posted task waited for another round";
  EXPECT_LT(seen.size(), kMostSteps) << "the chain of posts kept the loop from waiting";

  relay().Reset(id);
  EXPECT_EQ(client.Finish().io_error, ECONNRESET);
}

// The loop's own posts take no lock while nothing from another thread
// waits, yet run in the order of all posts: one made behind another
// thread's task runs after it.
TEST_F(RelayTest, PostsRunInTheirOrderWhicheverThreadMadeThem) {
  EchoServer server;
  m_handler.AnswerData([](Direction, std::string_view) { return ChunkVerdict::Pending(); });
  RelayOptions options;
  options.threads = 1;
  ASSERT_TRUE(StartInterceptor(options));
  ClientProcess client(m_uid, server.endpoint(), "held");
  const auto connects = m_handler.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  const std::uint64_t id = connects[0].id;
  ASSERT_EQ(m_handler.WaitForSeen(id, Direction::kOutbound, 4), "held");

  std::string order;  // the loop's only until `ended`
  std::promise<void> ended;
  const auto note = [&](char step) { return [&order, step] { order += step; }; };
  relay().Call(id, [&] {
    relay().Call(id, note('a'));
    std::thread([&] { relay().Call(id, note('b')); }).join();
    relay().Call(id, note('c'));
    std::thread([&] { relay().Call(id, note('d')); }).join();
    relay().Call(id, [&] { ended.set_value(); });
  });
  ASSERT_EQ(ended.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(order, "abcd");

  relay().Reset(id);
  EXPECT_EQ(client.Finish().io_error, ECONNRESET);
}

// How an engine that writes by itself drives a connection: it holds each
// chunk, sends what should go on, drops the held chunk, and passes each end
// of stream on when it wants.
TEST_F(RelayTest, HandlerWritesAndClosesInItsOwnOrder) {
  EchoServer server;
  m_handler.AnswerConnects([](const ConnectionInfo&) {
    RelayConnectVerdict d = RelayConnectVerdict::Allow();
    d.forward_shutdown = false;
    return d;
  });
  m_handler.AnswerData([](Direction d, std::string_view) {
    return d == Direction::kOutbound ? ChunkVerdict::Pending() : ChunkVerdict::Pass();
  });
  ASSERT_TRUE(StartInterceptor());

  ClientProcess client(m_uid, server.endpoint(), "req");
  const auto connects = m_handler.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  const std::uint64_t id = connects[0].id;
  ASSERT_EQ(m_handler.WaitForSeen(id, Direction::kOutbound, 3), "req");
  relay().Send(id, Direction::kOutbound, "REQ-1");
  relay().Send(id, Direction::kOutbound, "+2");
  relay().ResolveData(id, Direction::kOutbound, ChunkVerdict::Drop());
  ASSERT_TRUE(m_handler.WaitForEndOfStream(id, Direction::kOutbound));
  relay().ShutdownWrite(id, Direction::kOutbound);
  // The server answers and closes; the program's side stays open until told.
  ASSERT_TRUE(m_handler.WaitForEndOfStream(id, Direction::kInbound));
  relay().Send(id, Direction::kInbound, "!");
  relay().ShutdownWrite(id, Direction::kInbound);

  const ClientResult result = client.Finish();
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "REQ-1+2!");
  EXPECT_EQ(server.WaitForFinished(1).at(0).received, "REQ-1+2");
  EXPECT_EQ(m_handler.WaitForClosed(1).at(id), CloseReason::kFinished);
}

TEST_F(RelayTest, AbsorbedConnectionGetsOnlyWhatTheHandlerSends) {
  EchoServer server;
  m_handler.AnswerConnects([](const ConnectionInfo&) { return RelayConnectVerdict::Absorb(); });
  m_handler.AnswerData([](Direction, std::string_view) { return ChunkVerdict::Pending(); });
  ASSERT_TRUE(StartInterceptor());

  ClientProcess client(m_uid, server.endpoint(), "GET / HTTP/1.0\r\n\r\n");
  const auto connects = m_handler.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  const std::uint64_t id = connects[0].id;
  ASSERT_EQ(m_handler.WaitForSeen(id, Direction::kOutbound, 18), "GET / HTTP/1.0\r\n\r\n");
  relay().Send(id, Direction::kInbound, "HTTP/1.0 403 Forbidden\r\n\r\nblocked");
  relay().ResolveData(id, Direction::kOutbound, ChunkVerdict::Pass());

  const ClientResult result = client.Finish();
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "HTTP/1.0 403 Forbidden\r\n\r\nblocked");
  EXPECT_EQ(m_handler.WaitForClosed(1).at(id), CloseReason::kFinished);
  EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(RelayTest, UnansweredDecisionsResetAtTheirDeadline) {
  EchoServer server;
  RelayOptions options;
  options.decision_timeout = std::chrono::milliseconds(100);
  ASSERT_TRUE(StartInterceptor(options));
  struct Case {
    const char* name;
    bool pend_connect;
  };
  std::size_t n = 0;
  for (const Case& c : {Case{"connect", true}, Case{"data", false}}) {
    SCOPED_TRACE(c.name);
    const bool pend_connect = c.pend_connect;
    m_handler.AnswerConnects([pend_connect](const ConnectionInfo&) {
      return pend_connect ? RelayConnectVerdict::Pending() : RelayConnectVerdict::Allow();
    });
    m_handler.AnswerData([](Direction, std::string_view) { return ChunkVerdict::Pending(); });
    const ClientResult result = ClientProcess(m_uid, server.endpoint(), "waiting").Finish();
    EXPECT_EQ(result.io_error, ECONNRESET);
    const auto connects = m_handler.WaitForConnects(++n);
    ASSERT_EQ(connects.size(), n);
    EXPECT_EQ(m_handler.WaitForClosed(n).at(connects.back().id), CloseReason::kDecisionTimeout);
  }
}

TEST_F(RelayTest, LargeTransfersArriveWholeThroughSmallBuffers) {
  EchoServer server;
  RelayOptions options;
  options.chunk_size = 1024;
  options.buffer_limit = 4096;
  ASSERT_TRUE(StartInterceptor(options));
  std::string payload(3 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) >> 5);

  for (bool inspect : {false, true}) {
    SCOPED_TRACE(inspect ? "inspected" : "not inspected");
    m_handler.AnswerConnects([inspect](const ConnectionInfo&) { return RelayConnectVerdict::Allow(inspect); });
    const ClientResult result = ClientProcess(m_uid, server.endpoint(), payload, payload.size() + 1).Finish();
    EXPECT_EQ(result.io_error, 0);
    EXPECT_EQ(result.received.size(), payload.size());
    EXPECT_TRUE(result.received == payload);
  }
  const auto connects = m_handler.WaitForConnects(2);
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(m_handler.Seen(connects[0].id, Direction::kOutbound), "");
  EXPECT_TRUE(m_handler.Seen(connects[1].id, Direction::kOutbound) == payload);
}

// A burst of inspected transfers takes read buffers by the dozen; the loop
// keeps no more of them for reuse than its cap, and none once it is quiet.
TEST_F(RelayTest, ReadBuffersKeptForReuseStayWithinTheCapAndGoWhenQuiet) {
  EchoServer server;
  RelayOptions options;
  options.threads = 1;
  options.chunk_size = 1024;
  options.spare_buffers = 4;
  ASSERT_TRUE(StartInterceptor(options));
  m_handler.AnswerConnects([](const ConnectionInfo&) { return RelayConnectVerdict::Allow(true); });
  const std::string payload(512 * 1024, 'p');
  std::vector<std::unique_ptr<ClientProcess>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<ClientProcess>(m_uid, server.endpoint(), payload, payload.size() + 1));
  }
  for (auto& client : clients) {
    const ClientResult result = client->Finish();
    EXPECT_EQ(result.io_error, 0);
    EXPECT_EQ(result.received.size(), payload.size());
  }
  EXPECT_GT(relay().stats().spare_buffers_peak, 0u);
  EXPECT_LE(relay().stats().spare_buffers_peak, options.spare_buffers);
  EXPECT_TRUE(testkit::WaitUntil([&] { return relay().stats().spare_buffers == 0; }));
  EXPECT_TRUE(testkit::WaitUntil([&] { return relay().stats().active == 0; })) << relay().stats().active;
}

// Lets a number of bytes of one direction pass unasked after the first
// chunk of that direction it sees on each connection.
class PassingHandler : public RecordingHandler {
 public:
  void Pass(TcpRelay* relay, Direction direction, std::uint64_t count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_relay = relay;
    m_direction = direction;
    m_count = count;
  }
  ChunkVerdict OnData(const ConnectionInfo& info, Direction direction, std::string_view chunk) override {
    ChunkVerdict verdict = RecordingHandler::OnData(info, direction, chunk);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (direction == m_direction && m_first.emplace(info.id, chunk.size()).second) {
      m_taken[info.id] = m_relay->PassNext(info.id, direction, m_count);
    }
    return verdict;
  }
  // The length of the first chunk before the pass, and whether the relay
  // took the pass.
  std::pair<std::size_t, bool> FirstOf(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_first[id], m_taken[id]};
  }

 private:
  std::mutex m_mutex;
  TcpRelay* m_relay = nullptr;
  Direction m_direction = Direction::kInbound;
  std::uint64_t m_count = 0;
  std::map<std::uint64_t, std::size_t> m_first;
  std::map<std::uint64_t, bool> m_taken;
};

TEST_F(RelayTest, PassedBytesSkipTheHandlerAndInspectionResumesAfterThem) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  PassingHandler handler;
  OutboundInterceptor interceptor(&handler);
  InterceptorConfig config;
  config.note_connects = false;  // nothing attached outside the test's namespace
  // Small reads: a long pass crosses many of them and goes through the
  // lane's pipe once the reads fill their buffers.
  config.relay.chunk_size = 1024;
  config.relay.buffer_limit = 4096;
  config.uids = {m_uid};
  std::string error;
  ASSERT_TRUE(interceptor.Start(config, &error)) << error;
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) >> 5);

  struct Case {
    const char* what;
    Direction direction;
    std::uint64_t count;
  } const cases[] = {
      {"a few bytes inbound", Direction::kInbound, 100},
      {"many reads inbound", Direction::kInbound, 600000},
      {"past the end of the stream inbound", Direction::kInbound, std::uint64_t{1} << 40},
      {"many reads outbound", Direction::kOutbound, 300001},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handler.Pass(&interceptor.relay(), c.direction, c.count);
    const ClientResult result = ClientProcess(m_uid, server.endpoint(), payload, payload.size() + 1).Finish();
    ++n;
    EXPECT_EQ(result.io_error, 0);
    EXPECT_EQ(result.received.size(), payload.size());
    EXPECT_TRUE(result.received == payload);
    const auto connects = handler.WaitForConnects(n);
    ASSERT_EQ(connects.size(), n);
    const std::uint64_t id = connects.back().id;
    const auto [first, taken] = handler.FirstOf(id);
    EXPECT_TRUE(taken);
    // The handler saw everything but the passed bytes, and the other
    // direction whole.
    std::string expected = payload.substr(0, first);
    if (first + c.count < payload.size()) expected += payload.substr(first + static_cast<std::size_t>(c.count));
    const std::string seen = handler.Seen(id, c.direction);
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_TRUE(seen == expected);
    const Direction other = c.direction == Direction::kInbound ? Direction::kOutbound : Direction::kInbound;
    EXPECT_TRUE(handler.Seen(id, other) == payload);
  }
}

// Gives each connection a pointer of its own in OnConnect and counts the
// later callbacks that get it back, and those that get anything else.
class ContextHandler : public RecordingHandler {
 public:
  RelayConnectVerdict OnConnect(const ConnectionInfo& info) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      info.handler_context = &m_marks[info.id];
    }
    return RecordingHandler::OnConnect(info);
  }
  ChunkVerdict OnData(const ConnectionInfo& info, Direction direction, std::string_view chunk) override {
    Check(info);
    return RecordingHandler::OnData(info, direction, chunk);
  }
  void OnEndOfStream(const ConnectionInfo& info, Direction direction) override {
    Check(info);
    RecordingHandler::OnEndOfStream(info, direction);
  }
  void OnClosed(const ConnectionInfo& info, CloseReason reason) override {
    Check(info);
    RecordingHandler::OnClosed(info, reason);
  }
  std::pair<int, int> Counts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_right, m_wrong};
  }

 private:
  void Check(const ConnectionInfo& info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_marks.find(info.id);
    ++(it != m_marks.end() && info.handler_context == &it->second ? m_right : m_wrong);
  }

  std::mutex m_mutex;
  std::map<std::uint64_t, char> m_marks;  // a node each: the addresses stay
  int m_right = 0;
  int m_wrong = 0;
};

TEST_F(RelayTest, TheHandlersPointerComesBackWithEveryLaterCallbackOfItsConnection) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  ContextHandler handler;
  OutboundInterceptor interceptor(&handler);
  InterceptorConfig config;
  config.note_connects = false;  // nothing attached outside the test's namespace
  config.uids = {m_uid};
  std::string error;
  ASSERT_TRUE(interceptor.Start(config, &error)) << error;
  for (const char* payload : {"first connection", "second connection"}) {
    const ClientResult result = ClientProcess(m_uid, server.endpoint(), payload).Finish();
    EXPECT_EQ(result.received, payload);
  }
  ASSERT_EQ(handler.WaitForClosed(2).size(), 2u);
  const auto [right, wrong] = handler.Counts();
  // Each: at least a chunk both ways, and the close.
  EXPECT_GE(right, 2 * 3);
  EXPECT_EQ(wrong, 0);
}

TEST_F(RelayTest, RelaysIpv6) {
  EchoServer server(Origin6(0));
  if (!server.ok()) GTEST_SKIP() << "no IPv6 address";
  ASSERT_TRUE(StartInterceptor());
  ASSERT_TRUE(relay().listening_ipv6());

  const ClientResult result = ClientProcess(m_uid, server.endpoint(), "six").Finish();
  EXPECT_EQ(result.received, "six");
  const auto connects = m_handler.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].destination, server.endpoint());
  EXPECT_EQ(connects[0].uid, m_uid);
}

TEST_F(RelayTest, ResetsProgramsThatConnectToTheRelayPortItself) {
  ASSERT_TRUE(StartInterceptor());
  const ClientResult result = ClientProcess(m_uid, Endpoint::Loopback4(relay().port()), "loop").Finish();
  EXPECT_EQ(result.connect_error, 0);
  EXPECT_EQ(result.io_error, ECONNRESET);
  EXPECT_EQ(m_handler.connect_count(), 0u);
}

TEST_F(RelayTest, HandlerThatThrowsCostsOnlyItsConnection) {
  EchoServer server;
  ASSERT_TRUE(StartInterceptor());
  m_handler.AnswerData([](Direction, std::string_view) -> ChunkVerdict { throw std::runtime_error("filter bug"); });
  EXPECT_EQ(ClientProcess(m_uid, server.endpoint(), "boom").Finish().io_error, ECONNRESET);
  m_handler.AnswerData([](Direction, std::string_view) { return ChunkVerdict::Pass(); });
  EXPECT_EQ(ClientProcess(m_uid, server.endpoint(), "still here").Finish().received, "still here");
}

TEST_F(RelayTest, StopEndsOpenConnectionsAndCallsOnClosed) {
  EchoServer server;
  m_handler.AnswerConnects([](const ConnectionInfo&) { return RelayConnectVerdict::Pending(); });
  ASSERT_TRUE(StartInterceptor());
  ClientProcess client(m_uid, server.endpoint(), "stop");
  ASSERT_EQ(m_handler.WaitForConnects(1).size(), 1u);
  m_interceptor.Stop();
  EXPECT_EQ(client.Finish().io_error, ECONNRESET);
  EXPECT_EQ(m_handler.WaitForClosed(1).begin()->second, CloseReason::kRelayStopped);
}

// Answers every chunk kPending and resolves it at once from the callback,
// the way an engine that decides elsewhere does, so each chunk is held for a
// moment.
class ResolvingHandler : public RecordingHandler {
 public:
  void SetRelay(TcpRelay* relay) { m_relay = relay; }
  ChunkVerdict OnData(const ConnectionInfo& info, Direction direction, std::string_view chunk) override {
    RecordingHandler::OnData(info, direction, chunk);
    m_relay->ResolveData(info.id, direction, ChunkVerdict::Pass());
    return ChunkVerdict::Pending();
  }

 private:
  TcpRelay* m_relay = nullptr;
};

TEST(RelayBurstTest, HeldChunksLeaveNoDeadlinesAndTheLoopsAsleep) {
  const std::string& why_not = EnterPrivateNetwork();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  EchoServer server;
  ResolvingHandler handler;
  OutboundInterceptor interceptor(&handler);
  handler.SetRelay(&interceptor.relay());
  InterceptorConfig config;
  config.note_connects = false;  // nothing attached outside the test's namespace
  config.uids = {UnusedOrdinaryUid()};
  config.relay.chunk_size = 512;
  config.relay.decision_timeout = std::chrono::milliseconds(300);
  std::string error;
  ASSERT_TRUE(interceptor.Start(config, &error)) << error;

  const std::string payload(256 * 1024, 'b');
  const ClientResult result = ClientProcess(config.uids[0], server.endpoint(), payload, payload.size() + 1).Finish();
  ASSERT_EQ(result.io_error, 0);
  ASSERT_EQ(result.received.size(), payload.size());
  ASSERT_EQ(handler.WaitForClosed(1).size(), 1u);
  // Hundreds of chunks were held and answered; nothing is pending now.
  EXPECT_EQ(interceptor.relay().stats().deadlines, 0u);

  // Past the moment every chunk's decision timeout would have come due, the
  // idle loops wake only for their periodic look around.
  const std::uint64_t before = interceptor.relay().stats().wakeups;
  std::this_thread::sleep_for(config.relay.decision_timeout * 2);
  const std::uint64_t idle = interceptor.relay().stats().wakeups - before;
  EXPECT_LT(idle, 50u);
}

// Lets the program's chunks pass at once from the callback, each held for
// a moment, and never decides the server's.
class InboundHoldingHandler : public RecordingHandler {
 public:
  void SetRelay(TcpRelay* relay) { m_relay = relay; }
  ChunkVerdict OnData(const ConnectionInfo& info, Direction direction, std::string_view chunk) override {
    RecordingHandler::OnData(info, direction, chunk);
    if (direction == Direction::kOutbound) m_relay->ResolveData(info.id, direction, ChunkVerdict::Pass());
    return ChunkVerdict::Pending();
  }

 private:
  TcpRelay* m_relay = nullptr;
};

// A connection leaves the deadline of an answered chunk armed rather than
// take it out and put it back for every chunk; when that one comes early,
// the later chunk's own deadline must still be armed, and reset it.
TEST(RelayDeadlineTest, AChunkHeldAfterAnAnsweredOneResetsAtItsOwnDeadline) {
  const std::string& why_not = EnterPrivateNetwork();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  EchoServer server;
  InboundHoldingHandler handler;
  OutboundInterceptor interceptor(&handler);
  handler.SetRelay(&interceptor.relay());
  InterceptorConfig config;
  config.note_connects = false;  // nothing attached outside the test's namespace
  config.uids = {UnusedOrdinaryUid()};
  config.relay.threads = 1;
  config.relay.decision_timeout = std::chrono::milliseconds(200);
  std::string error;
  ASSERT_TRUE(interceptor.Start(config, &error)) << error;

  ClientProcess client(config.uids[0], server.endpoint(), "ping");
  const auto connects = handler.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  const std::uint64_t id = connects[0].id;
  EXPECT_EQ(handler.WaitForSeen(id, Direction::kInbound, 4), "ping");
  EXPECT_EQ(client.Finish().io_error, ECONNRESET);
  EXPECT_EQ(handler.WaitForClosed(1).at(id), CloseReason::kDecisionTimeout);
  EXPECT_EQ(interceptor.relay().stats().deadlines, 0u);
}

// Watches three socket pairs from a connection's OnConnect, on the loop,
// and records every report with the thread it came on.
class WatchingHandler : public RecordingHandler, public platform::ThreadReactor::Watcher {
 public:
  using Why = platform::ThreadReactor::Watcher::Why;
  struct Report {
    std::string name;
    Why why;
    bool onConnectThread;
    bool closedBefore;  // the connection's OnClosed came first
  };
  struct Watched : platform::ThreadReactor::Watcher {
    WatchingHandler* owner = nullptr;
    std::string name;
    UniqueFd peer;
    UniqueFd ours;  // after `peer`: closed first, as the reactor watched it
    platform::ThreadReactor::WatchId id = 0;
    void OnWatch(Why why) override { owner->Record(*this, why); }
  };

  WatchingHandler() {
    const char* names[] = {"ready", "deadline", "stop"};
    for (int i = 0; i < 3; ++i) {
      m_watched[i].owner = this;
      m_watched[i].name = names[i];
      OpenSocketPair(m_watched[i].ours, m_watched[i].peer, SOCK_STREAM | SOCK_CLOEXEC);
    }
  }
  RelayConnectVerdict OnConnect(const ConnectionInfo& info) override {
    platform::ThreadReactor* reactor = platform::ThreadReactor::Current();
    if (reactor != nullptr && !m_reactor.exchange(true)) {
      m_loopThread = std::this_thread::get_id();
      const auto now = std::chrono::steady_clock::now();
      const auto forever = std::chrono::steady_clock::time_point::max();
      m_watched[0].id = reactor->Watch(m_watched[0].ours.Get(), forever, m_watched[0]);
      m_watched[1].id = reactor->Watch(m_watched[1].ours.Get(), now + std::chrono::milliseconds(200), m_watched[1]);
      m_watched[2].id = reactor->Watch(m_watched[2].ours.Get(), forever, m_watched[2]);
    }
    return RecordingHandler::OnConnect(info);
  }
  void OnClosed(const ConnectionInfo& info, CloseReason reason) override {
    m_closed = true;
    RecordingHandler::OnClosed(info, reason);
  }
  void OnWatch(Why) override {}

  bool reactorSeen() const { return m_reactor; }
  int peer(int i) const { return m_watched[i].peer.Get(); }
  std::vector<Report> WaitForReports(std::size_t n) {
    std::unique_lock lock(m_lock);
    m_changed.wait_for(lock, testing::kWait, [&] { return m_reports.size() >= n; });
    return m_reports;
  }

 private:
  void Record(Watched& w, Why why) {
    // A ready socket stays ready: the watcher lets go of it at once.
    if (why == Why::kReady) platform::ThreadReactor::Current()->Unwatch(w.id);
    std::lock_guard lock(m_lock);
    m_reports.push_back({w.name, why, std::this_thread::get_id() == m_loopThread, m_closed.load()});
    m_changed.notify_all();
  }

  std::atomic<bool> m_reactor{false};
  std::atomic<bool> m_closed{false};
  std::thread::id m_loopThread;
  Watched m_watched[3];
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Report> m_reports;
};

// Code on a loop may wait for a descriptor of its own there: readiness and
// a deadline are reported on that loop, and the relay's stop ends what is
// left once every connection has closed.
TEST(RelayReactorTest, AWatchIsReportedOnTheLoopForReadinessDeadlineAndStop) {
  const std::string& why_not = EnterPrivateNetwork();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  EchoServer server;
  WatchingHandler handler;
  handler.AnswerConnects([](const ConnectionInfo&) { return RelayConnectVerdict::Pending(); });
  OutboundInterceptor interceptor(&handler);
  InterceptorConfig config;
  config.note_connects = false;  // nothing attached outside the test's namespace
  config.uids = {UnusedOrdinaryUid()};
  std::string error;
  ASSERT_TRUE(interceptor.Start(config, &error)) << error;
  ClientProcess client(config.uids[0], server.endpoint(), "watched");
  ASSERT_EQ(handler.WaitForConnects(1).size(), 1u);
  ASSERT_TRUE(handler.reactorSeen());
  ASSERT_EQ(write(handler.peer(0), "x", 1), 1);
  auto reports = handler.WaitForReports(2);
  ASSERT_EQ(reports.size(), 2u);
  interceptor.Stop();
  client.Finish();
  reports = handler.WaitForReports(3);
  ASSERT_EQ(reports.size(), 3u);
  std::map<std::string, WatchingHandler::Report> byName;
  for (const auto& r : reports) byName.emplace(r.name, r);
  using Why = WatchingHandler::Why;
  struct Expect {
    const char* name;
    Why why;
    bool closedBefore;
  };
  const Expect expected[] = {{"ready", Why::kReady, false}, {"deadline", Why::kDeadline, false}, {"stop", Why::kStopping, true}};
  for (const Expect& e : expected) {
    ASSERT_EQ(byName.count(e.name), 1u) << e.name;
    EXPECT_EQ(byName[e.name].why, e.why) << e.name;
    EXPECT_TRUE(byName[e.name].onConnectThread) << e.name;
    EXPECT_EQ(byName[e.name].closedBefore, e.closedBefore) << e.name;
  }
}

TEST_F(RelayTest, OneUsersConnectionsLeaveRoomForOthers) {
  EchoServer server;
  const uid_t other = OtherUid();
  // m_uid holds its connections open by never deciding them.
  m_handler.AnswerConnects([this](const ConnectionInfo& info) {
    return info.uid == m_uid ? RelayConnectVerdict::Pending() : RelayConnectVerdict::Allow();
  });
  RelayOptions options;
  options.max_connections = 8;
  options.per_user_share = 0.5;
  ASSERT_TRUE(StartInterceptor(options, {m_uid, other}));

  std::vector<std::unique_ptr<ClientProcess>> hogs;
  for (int i = 0; i < 8; ++i) hogs.push_back(std::make_unique<ClientProcess>(m_uid, server.endpoint(), "idle"));
  // Four are let in; the four beyond the user's share are reset unasked.
  EXPECT_EQ(m_handler.WaitForConnects(4).size(), 4u);
  EXPECT_TRUE(testkit::WaitUntil([&] { return relay().stats().resets >= 4; }));

  const ClientResult result = ClientProcess(other, server.endpoint(), "mine").Finish();
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "mine");
  const auto connects = m_handler.WaitForConnects(5);
  ASSERT_EQ(connects.size(), 5u);
  EXPECT_EQ(connects.back().uid, other);
  m_interceptor.Stop();
  int reset = 0;
  for (auto& hog : hogs) reset += hog->Finish().io_error == ECONNRESET ? 1 : 0;
  EXPECT_EQ(reset, 8);
}

// What ended a connection's reading: the errno of a failed read (EAGAIN:
// still open with nothing to read), or 0 for its orderly end or a byte.
int ReadError(int fd, bool wait) {
  char byte = 0;
  return recv(fd, &byte, 1, wait ? 0 : MSG_DONTWAIT) < 0 ? errno : 0;
}

// A connection past its user's share waits, unread, for its reset: a
// program that reconnects as soon as it is reset (a burst's client) would
// otherwise keep the loops accepting and refusing. The loop holds as many
// as it has room for; the next is reset at once, and the held ones when the
// hold ends or the relay stops. Nobody else waits for them.
TEST_F(RelayTest, ConnectionsPastTheShareWaitForTheirResetWhileTheHoldHasRoom) {
  EchoServer server;
  const uid_t other = OtherUid();
  m_handler.AnswerConnects([this](const ConnectionInfo& info) {
    return info.uid == m_uid ? RelayConnectVerdict::Pending() : RelayConnectVerdict::Allow();
  });
  RelayOptions options;
  options.threads = 1;  // the connections are taken in the order they came
  options.max_connections = 8;
  options.per_user_share = 0.25;                 // two each
  options.refusal_hold = std::chrono::hours(1);  // until the relay stops
  options.held_refusals = 2;
  ASSERT_TRUE(StartInterceptor(options, {m_uid, other}));
  std::vector<UniqueFd> admitted;
  for (int i = 0; i < 2; ++i) admitted.push_back(ConnectAs(m_uid, server.endpoint()));
  ASSERT_EQ(m_handler.WaitForConnects(2).size(), 2u);

  std::vector<UniqueFd> past;
  for (int i = 0; i < 3; ++i) {
    past.push_back(ConnectAs(m_uid, server.endpoint()));
    ASSERT_TRUE(past.back().Valid()) << i;
  }
  EXPECT_EQ(ReadError(past[2].Get(), true), ECONNRESET) << "the one past the hold's room";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ReadError(past[i].Get(), false), EAGAIN) << "held " << i;
  const ClientResult result = ClientProcess(other, server.endpoint(), "mine").Finish();
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "mine");

  m_interceptor.Stop();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ReadError(past[i].Get(), true), ECONNRESET) << "held " << i;
  EXPECT_EQ(relay().stats().resets, 5u);  // the three past the share, and the two admitted at the stop
  const auto connects = m_handler.WaitForConnects(3);
  ASSERT_EQ(connects.size(), 3u);
  EXPECT_EQ(connects.back().uid, other);
}

// One user's many connections ready in the same round of a loop as
// another user's one: the other's is served among the first, not after
// all of the first user's (on a loaded machine each of them may cost the
// loop a wait for the processor).
TEST_F(RelayTest, ARoundServesEachUsersFirstEventBeforeAnyoneSecond) {
  EchoServer server;
  const uid_t other = OtherUid();
  std::mutex mutex;
  std::vector<std::string> order;  // the outbound chunks, as the handler saw them
  m_handler.AnswerData([&](Direction direction, std::string_view chunk) {
    if (direction == Direction::kOutbound) {
      std::lock_guard<std::mutex> lock(mutex);
      order.emplace_back(chunk);
    }
    return ChunkVerdict::Pass();
  });
  RelayOptions options;
  options.threads = 1;  // every connection on the one loop
  ASSERT_TRUE(StartInterceptor(options, {m_uid, other}));

  // Sixteen of the burst's, then the other user's last.
  constexpr int kBurst = 16;
  std::vector<UniqueFd> sockets;
  OpenBurstThenOther(kBurst, other, server.endpoint(), sockets);
  if (HasFatalFailure()) return;
  const auto connects = m_handler.WaitForConnects(kBurst + 1);
  ASSERT_EQ(connects.size(), static_cast<std::size_t>(kBurst + 1));
  EXPECT_EQ(connects.back().uid, other);
  {
    std::lock_guard<std::mutex> lock(mutex);
    order.clear();
  }

  // The loop is held in a task while every socket gets a request, the
  // burst's first; released, it finds them all ready at once.
  std::promise<void> release;
  ASSERT_TRUE(HoldLoopOf(connects.front().id, release));
  for (int i = 0; i <= kBurst; ++i) {
    const std::string request = i < kBurst ? "a" + std::to_string(i) : std::string("b");
    ASSERT_EQ(send(sockets[static_cast<std::size_t>(i)].Get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  release.set_value();
  ASSERT_TRUE(testkit::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size() >= static_cast<std::size_t>(kBurst + 1);
  }));
  std::lock_guard<std::mutex> lock(mutex);
  const auto place = std::find(order.begin(), order.end(), "b") - order.begin();
  // After at most the burst's first: the first turn is one event per user.
  EXPECT_LE(place, 1) << "the other user's request waited for " << place << " of the burst's";
}

// The same burst, with another user's task posted from another thread and
// its request sent only while the burst's first is served: once the round
// has run its slice (zero here), the loop takes what came meanwhile into the
// round, each in its user's next turn, ahead of the burst's rest; and bytes
// that came for a connection still waiting in the round join its turn.
TEST_F(RelayTest, WhatTurnsReadyDuringALongRoundTakesItsTurnInIt) {
  EchoServer server;
  const uid_t other = OtherUid();
  constexpr int kBurst = 16;
  constexpr std::size_t kLate = 5;  // a burst connection that gets more while it waits
  std::vector<UniqueFd> sockets;
  std::mutex mutex;
  std::vector<std::string> order;
  bool counting = false;
  // Acknowledged: the relay's socket holds the bytes once it returns (so
  // that they are there for the next look of the loop).
  const auto sendAcknowledged = [](int fd, const std::string& bytes) {
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
    return testkit::WaitUntil([fd] {
      int unacknowledged = -1;
      return ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    });
  };
  bool sentLate = false;
  std::uint64_t otherId = 0;
  m_handler.AnswerData([&](Direction direction, std::string_view chunk) {
    if (direction != Direction::kOutbound) return ChunkVerdict::Pass();
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!counting) return ChunkVerdict::Pass();
      order.emplace_back(chunk);
    }
    if (chunk == "a0") {
      std::thread([&] {
        relay().Call(otherId, [&] {
          std::lock_guard<std::mutex> lock(mutex);
          order.emplace_back("task");
        });
      }).join();
      sentLate = sendAcknowledged(sockets[kBurst].Get(), "b") && sendAcknowledged(sockets[kLate].Get(), "x");
    }
    return ChunkVerdict::Pass();
  });
  RelayOptions options;
  options.threads = 1;
  options.round_slice = std::chrono::microseconds::zero();
  ASSERT_TRUE(StartInterceptor(options, {m_uid, other}));
  OpenBurstThenOther(kBurst, other, server.endpoint(), sockets);
  if (HasFatalFailure()) return;
  const auto connects = m_handler.WaitForConnects(kBurst + 1);
  ASSERT_EQ(connects.size(), static_cast<std::size_t>(kBurst + 1));
  ASSERT_EQ(connects.back().uid, other);
  otherId = connects.back().id;

  // The burst's requests all ready in one round, as above.
  std::promise<void> release;
  ASSERT_TRUE(HoldLoopOf(connects.front().id, release));
  {
    std::lock_guard<std::mutex> lock(mutex);
    counting = true;
  }
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(sendAcknowledged(sockets[static_cast<std::size_t>(i)].Get(), "a" + std::to_string(i))) << i;
  }
  release.set_value();
  ASSERT_TRUE(testkit::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size() >= static_cast<std::size_t>(kBurst + 2);
  }));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_TRUE(sentLate);
  // The other user's task and request, in their order, each within a turn
  // of the burst's (its request is its second turn; the burst's requests
  // may have come in the round of the task that held the loop, a turn
  // later each); the burst's in theirs, whole.
  const auto place = [&](const std::string& item) { return std::find(order.begin(), order.end(), item) - order.begin(); };
  EXPECT_EQ(place("a0"), 0);
  EXPECT_LT(place("task"), place("b"));
  EXPECT_LE(place("b"), 3) << "the other user's request waited for " << place("b") - 1 << " of the burst's";
  std::vector<std::string> burst;
  std::copy_if(order.begin(), order.end(), std::back_inserter(burst), [](const std::string& item) { return item[0] == 'a'; });
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kBurst; ++i) expected.push_back("a" + std::to_string(i) + (i == kLate ? "x" : ""));
  EXPECT_EQ(burst, expected);
}

TEST_F(RelayTest, ConnectionWhoseSourcePortNatChangedKeepsItsOwner) {
  EchoServer first;
  EchoServer second;
  m_handler.AnswerConnects([](const ConnectionInfo&) { return RelayConnectVerdict::Pending(); });
  // Looked for through /proc, then taken from the connects' notes: the
  // socket NAT moved is found by the lookup thread, which asks its note too.
  for (const bool notes : {false, true}) {
    SCOPED_TRACE(notes ? "notes" : "/proc");
    testing::ScratchCgroup cgroup;
    RelayOptions options;
    if (notes) {
      ASSERT_EQ(cgroup.why_not(), "");
      std::string why;
      options.connect_records = ConnectRecorder::Attach(cgroup.folder(), &why);
      ASSERT_NE(options.connect_records, nullptr) << why;
      ASSERT_TRUE(cgroup.Enter());
    }
    ASSERT_TRUE(StartInterceptor(std::move(options)));
    // A free port for both programs' own endpoint.
    UniqueFd probe = ListenOn(Endpoint::Loopback4(0));
    const Endpoint shared = *LocalEndpointOf(probe.Get());
    probe.Reset();

    // Both programs come from the same endpoint; redirected to the same
    // relay port, the second one's source clashes with the first one's, and
    // NAT gives it another port.
    const std::size_t before = m_handler.WaitForConnects(0).size();
    ClientProcess a(m_uid, first.endpoint(), "a", 1 << 20, shared);
    ASSERT_EQ(m_handler.WaitForConnects(before + 1).size(), before + 1);
    ClientProcess b(m_uid, second.endpoint(), "b", 1 << 20, shared);
    EXPECT_TRUE(cgroup.Leave());
    const auto connects = m_handler.WaitForConnects(before + 2);
    ASSERT_EQ(connects.size(), before + 2);
    const ConnectionInfo& info = connects[before + 1];
    EXPECT_EQ(info.destination, second.endpoint());
    EXPECT_EQ(info.client, shared);
    EXPECT_EQ(info.uid, m_uid);
    EXPECT_EQ(info.pid, b.pid());
    EXPECT_EQ(relay().stats().owners_noted, notes ? 2u : 0u);

    for (std::size_t i = before; i < connects.size(); ++i) {
      relay().ResolveConnect(connects[i].id, RelayConnectVerdict::Allow());
    }
    EXPECT_EQ(a.Finish().received, "a");
    EXPECT_EQ(b.Finish().received, "b");
    m_interceptor.Stop();
  }
}

// A server for one connection that runs `script` on its socket in a thread
// of its own, then holds the connection until it is destroyed.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int)> script) : m_listener(ListenOn(Origin4(0))) {
    if (!m_listener) return;
    m_endpoint = *LocalEndpointOf(m_listener.Get());
    m_thread = std::thread([this, script = std::move(script)] {
      const UniqueFd fd(accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) return;
      script(fd.Get());
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait(lock, [&] { return m_done; });
    });
  }
  ~ScriptedServer() {
    Close();
  }
  // Closes the connection (once the script is through).
  void Close() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    // Unblocks an accept that never came.
    if (m_listener) shutdown(m_listener.Get(), SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
  }
  bool ok() const { return m_listener.Valid(); }
  const Endpoint& endpoint() const { return m_endpoint; }

 private:
  UniqueFd m_listener;
  Endpoint m_endpoint;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
};

RelayConnectVerdict InspectingInboundOnly() {
  RelayConnectVerdict verdict = RelayConnectVerdict::Allow(false);
  verdict.inspect_inbound = true;
  return verdict;
}

// A read shorter than its buffer leaves the relay waiting for the next
// event on that socket instead of reading until EAGAIN: whatever comes after
// it must still be read, and so must an end of stream right behind it.
TEST_F(RelayTest, BytesAndTheEndThatFollowAShortReadStillArrive) {
  ASSERT_TRUE(StartInterceptor());
  // Shows the server's answer to the handler, so the test knows when the
  // relay has read (short) what came so far.
  m_handler.AnswerConnects([](const ConnectionInfo&) { return InspectingInboundOnly(); });
  std::mutex mutex;
  std::condition_variable cv;
  int step = 0;  // the test lets the server go on, one step at a time
  auto await = [&](int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kWait, [&] { return step >= n; });
  };
  auto go = [&](int n) {
    std::lock_guard<std::mutex> lock(mutex);
    step = n;
    cv.notify_all();
  };
  ScriptedServer server([&](int fd) {
    send(fd, "one", 3, MSG_NOSIGNAL);
    if (!await(1)) return;
    send(fd, "two", 3, MSG_NOSIGNAL);
    if (!await(2)) return;
    // The last bytes and the end at once, as a server that closes after its
    // answer sends them.
    send(fd, "three", 5, MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
  });
  ASSERT_TRUE(server.ok());
  const Endpoint program = Endpoint::V4(0x7f000005u, 41234);
  ClientProcess client(m_uid, server.endpoint(), "", 1 << 16, program);
  const auto connects = m_handler.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  const std::uint64_t id = connects[0].id;
  // The program's address as accept gave it.
  EXPECT_EQ(connects[0].client, program);
  EXPECT_EQ(m_handler.WaitForSeen(id, Direction::kInbound, 3), "one");
  go(1);
  EXPECT_EQ(m_handler.WaitForSeen(id, Direction::kInbound, 6), "onetwo");
  go(2);
  const ClientResult result = client.Finish();
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "onetwothree");
  EXPECT_TRUE(m_handler.WaitForEndOfStream(id, Direction::kInbound));
  EXPECT_EQ(m_handler.WaitForClosed(1).at(id), CloseReason::kFinished);
}

// A TCP read stops short at the urgent mark with more bytes queued behind
// it; the relay must not take that for a drained socket. (The urgent byte
// itself is not relayed: the relay reads the stream, not out-of-band data.)
// Also when the server's end comes with them: a read that stops at the mark
// is short although the end is queued, and must not be taken for the end.
TEST_F(RelayTest, UrgentDataDoesNotStrandTheBytesBehindIt) {
  ASSERT_TRUE(StartInterceptor());
  m_handler.AnswerConnects([](const ConnectionInfo&) { return InspectingInboundOnly(); });
  std::size_t n = 0;
  for (const bool endsAfter : {false, true}) {
    SCOPED_TRACE(endsAfter ? "the end follows" : "held open");
    ScriptedServer server([endsAfter](int fd) {
      // The program's end first, so that nothing else is on the way to wake
      // the relay; held open afterwards for the same reason, or ended with
      // the bytes.
      char c;
      while (recv(fd, &c, 1, 0) > 0) {
      }
      send(fd, "abc", 3, MSG_NOSIGNAL | MSG_MORE);
      send(fd, "!", 1, MSG_NOSIGNAL | MSG_OOB | MSG_MORE);
      send(fd, "def", 3, MSG_NOSIGNAL);
      if (endsAfter) shutdown(fd, SHUT_WR);
    });
    ASSERT_TRUE(server.ok());
    ClientProcess client(m_uid, server.endpoint(), "", 1 << 16);
    const auto connects = m_handler.WaitForConnects(++n);
    ASSERT_EQ(connects.size(), n);
    EXPECT_EQ(m_handler.WaitForSeen(connects.back().id, Direction::kInbound, 6), "abcdef");
    server.Close();
    EXPECT_EQ(client.Finish().received, "abcdef");
  }
}

// The relay's own sockets of an open connection, found among this process's
// descriptors by their addresses.
struct RelaySockets {
  int program = -1;   // accepted from the program
  int upstream = -1;  // towards the server
};
RelaySockets FindRelaySockets(const Endpoint& relay_at, const Endpoint& program, const Endpoint& server) {
  RelaySockets found;
  for (int fd = 0; fd < 4096; ++fd) {
    const auto peer = PeerEndpointOf(fd);
    if (!peer) continue;
    const auto local = LocalEndpointOf(fd);
    if (local && *local == relay_at && *peer == program) found.program = fd;
    if (*peer == server) found.upstream = fd;
  }
  return found;
}

// Each relayed socket aborts when closed while the connection runs (so a
// relay that dies leaves resets) and sends at once. The upstream one, made
// by the relay's root and given to the program's user, passes the redirect
// rules without a mark (they know a socket by its maker): the server sees
// it, and the relay never gets it back. The program's socket
// has all this from the listener, not from calls of its own, so this is
// what breaks if the listener loses an option. The upstream socket sends at
// once from its first write that Nagle's algorithm could hold back: a lone
// first write of one small segment it never holds (nothing is in flight),
// and that write goes without the call.
TEST_F(RelayTest, RelayedSocketsSendAtOnceAbortWhileOpenAndEndInOrder) {
  ASSERT_TRUE(StartInterceptor());
  struct Case {
    std::size_t request;
    int upstreamNoDelay;
  };
  std::uint16_t programPort = 41235;
  std::size_t n = 0;
  for (const Case c : {Case{4096, 1}, Case{100, 0}}) {
    SCOPED_TRACE("a request of " + std::to_string(c.request) + " bytes");
    std::promise<void> served;
    std::optional<Endpoint> serverSaw;  // the peer of the server's connection
    ScriptedServer server([&](int fd) {
      serverSaw = PeerEndpointOf(fd);
      std::string got(c.request, '\0');
      for (std::size_t off = 0; off < got.size();) {
        const ssize_t r = recv(fd, got.data() + off, got.size() - off, 0);
        if (r <= 0) break;
        off += static_cast<std::size_t>(r);
      }
      served.set_value();
    });
    ASSERT_TRUE(server.ok());
    const Endpoint program = Endpoint::V4(0x7f000006u, programPort++);
    ClientProcess client(m_uid, server.endpoint(), std::string(c.request, 'r'), 1 << 16, program);
    const auto connects = m_handler.WaitForConnects(++n);
    ASSERT_EQ(connects.size(), n);
    // The program's request and end came through: the connection is open
    // both ways, and its upstream socket has written.
    ASSERT_TRUE(m_handler.WaitForEndOfStream(connects.back().id, Direction::kOutbound));
    ASSERT_EQ(served.get_future().wait_for(kWait), std::future_status::ready);

    const RelaySockets sockets = FindRelaySockets(Endpoint::Loopback4(relay().port()), program, server.endpoint());
    ASSERT_GE(sockets.program, 0);
    ASSERT_GE(sockets.upstream, 0);
    for (const int fd : {sockets.program, sockets.upstream}) {
      SCOPED_TRACE(fd == sockets.program ? "the program's socket" : "the upstream socket");
      int nodelay = 0;
      socklen_t length = sizeof nodelay;
      ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
      EXPECT_EQ(nodelay != 0 ? 1 : 0, fd == sockets.program ? 1 : c.upstreamNoDelay);
      linger abort{};
      length = sizeof abort;
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, &length), 0);
      EXPECT_EQ(abort.l_onoff, 1);
      EXPECT_EQ(abort.l_linger, 0);
    }
    std::uint32_t mark = 1;
    socklen_t length = sizeof mark;
    ASSERT_EQ(getsockopt(sockets.upstream, SOL_SOCKET, SO_MARK, &mark, &length), 0);
    EXPECT_EQ(mark, 0u);
    EXPECT_EQ(serverSaw, LocalEndpointOf(sockets.upstream));
    EXPECT_EQ(relay().stats().accepted, n);
    // The upstream socket is the program's user's, as a server that asks the
    // system who is calling (the socket's uid) learns; the accepted one is
    // the relay's own.
    struct stat upstream {};
    ASSERT_EQ(fstat(sockets.upstream, &upstream), 0);
    EXPECT_EQ(upstream.st_uid, m_uid);
    struct stat accepted {};
    ASSERT_EQ(fstat(sockets.program, &accepted), 0);
    EXPECT_EQ(accepted.st_uid, 0u);

    // The server's end: the connection ends in order, with no reset.
    server.Close();
    const ClientResult result = client.Finish();
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.io_error, 0);
    EXPECT_EQ(m_handler.WaitForClosed(n).at(connects.back().id), CloseReason::kFinished);
  }
}

// Each side ends after it has sent everything; whichever end comes last
// reaches its peer with the relay's close, which must still be an orderly
// end after every byte, never a reset, however much is still queued.
TEST_F(RelayTest, BothPeersGetEveryByteAndAnOrderlyEndWhicheverEndsLast) {
  RelayOptions options;
  options.chunk_size = 4096;
  options.buffer_limit = 16384;
  ASSERT_TRUE(StartInterceptor(options));
  const std::string request(2 << 20, 'q');
  const std::string answer(1 << 20, 'a');
  std::atomic<std::size_t> server_received{0};
  std::atomic<int> server_end{-1};  // 0: an orderly end; else the errno
  ScriptedServer server([&](int fd) {
    timeval timeout{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kWait).count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::thread writer([&] {
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
      shutdown(fd, SHUT_WR);
    });
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        server_received += static_cast<std::size_t>(n);
        continue;
      }
      server_end = n == 0 ? 0 : errno;
      break;
    }
    writer.join();
  });
  ASSERT_TRUE(server.ok());
  const ClientResult result = ClientProcess(m_uid, server.endpoint(), request, answer.size() + 1).Finish();
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received.size(), answer.size());
  const auto connects = m_handler.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(m_handler.WaitForClosed(1).at(connects[0].id), CloseReason::kFinished);
  server.Close();
  EXPECT_EQ(server_end.load(), 0);
  EXPECT_EQ(server_received.load(), request.size());
}

// What `fd` receives up to its end (or an error, or a wait of kWait).
std::string ReadToEnd(int fd) {
  const timeval timeout{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string received;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  return received;
}

// A side's last bytes and its end, when the relay has both, reach the peer
// in one segment, as they do from a program that sends them together: the
// peer (and on loopback the relay's own call, which delivers it) handles
// one segment instead of two.
TEST_F(RelayTest, LastBytesAndTheEndBehindThemShareASegment) {
  m_handler.AnswerConnects([](const ConnectionInfo&) { return RelayConnectVerdict::Pending(); });
  ASSERT_TRUE(StartInterceptor());
  std::size_t connects = 0;
  for (const bool outbound : {true, false}) {
    SCOPED_TRACE(outbound ? "the program's bytes and end" : "the server's bytes and end");
    // The receiver's segments without data: from a sender that puts its end
    // on its last bytes itself, with no relay between (root's connections
    // are not relayed); then through the relay.
    std::optional<std::uint32_t> bare[2];
    for (const int relayed : {0, 1}) {
      std::promise<std::optional<std::uint32_t>> serverSaw;
      ScriptedServer server([&](int fd) {
        if (outbound) {
          ReadToEnd(fd);
          serverSaw.set_value(testing::SegmentsWithoutDataIn(fd));
        } else {
          send(fd, "answer", 6, MSG_NOSIGNAL | MSG_MORE);
          shutdown(fd, SHUT_WR);
        }
      });
      ASSERT_TRUE(server.ok());
      UniqueFd program = ConnectAs(relayed ? m_uid : 0, server.endpoint());
      ASSERT_TRUE(program);
      if (outbound) {
        send(program.Get(), "request", 7, MSG_NOSIGNAL | MSG_MORE);
        shutdown(program.Get(), SHUT_WR);
      }
      if (relayed) {
        const auto seen = m_handler.WaitForConnects(++connects);
        ASSERT_EQ(seen.size(), connects);
        if (outbound) {
          // The relay reads the program only once connected upstream; with
          // the end there before the answer, it reads the bytes and the end
          // together.
          const int accepted = FindRelaySockets(Endpoint::Loopback4(relay().port()),
                                                *LocalEndpointOf(program.Get()), server.endpoint())
                                   .program;
          ASSERT_GE(accepted, 0);
          ASSERT_TRUE(testkit::WaitUntil([accepted] {
            pollfd p{accepted, POLLRDHUP, 0};
            return poll(&p, 1, 0) == 1;
          }));
        }
        relay().ResolveConnect(seen.back().id, RelayConnectVerdict::Allow());
      }
      if (outbound) {
        auto saw = serverSaw.get_future();
        ASSERT_EQ(saw.wait_for(kWait), std::future_status::ready);
        bare[relayed] = saw.get();
      } else {
        EXPECT_EQ(ReadToEnd(program.Get()), "answer");
        bare[relayed] = testing::SegmentsWithoutDataIn(program.Get());
      }
    }
    ASSERT_TRUE(bare[0].has_value());
    EXPECT_EQ(bare[1], bare[0]);
  }
}

// The relay of RelayThatDiesMidTransferLeavesTheProgramAReset, run in a
// process of its own (started by that test) until it is killed.
TEST(RelayChildProcess, DISABLED_RelaysUntilKilled) {
  const char* uid = std::getenv("KS_RELAY_CHILD_UID");
  const char* ready = std::getenv("KS_RELAY_CHILD_READY");
  if (uid == nullptr || ready == nullptr) GTEST_SKIP() << "started by RelayThatDiesMidTransferLeavesTheProgramAReset";
  RecordingHandler handler;
  handler.AnswerConnects([](const ConnectionInfo&) { return RelayConnectVerdict::Allow(false); });
  OutboundInterceptor interceptor(&handler);
  InterceptorConfig config;
  config.note_connects = false;  // nothing attached outside the test's namespace
  config.table_name = "kinshield_child";
  config.uids = {static_cast<std::uint32_t>(std::strtoul(uid, nullptr, 10))};
  std::string error;
  ASSERT_TRUE(interceptor.Start(config, &error)) << error;
  UniqueFd fd(std::atoi(ready));  // handed over by the parent test
  ASSERT_EQ(write(fd.Get(), "r", 1), 1);
  fd.Reset();
  for (;;) pause();
}

TEST_F(RelayTest, RelayThatDiesMidTransferLeavesTheProgramAReset) {
  // Sends 1 MiB, then holds the connection open until the test ends.
  UniqueFd listener = ListenOn(Origin4(0));
  ASSERT_TRUE(listener);
  const Endpoint server = *LocalEndpointOf(listener.Get());
  std::mutex mutex;
  std::condition_variable cv;
  bool sent = false;
  bool done = false;
  std::thread serving([&] {
    UniqueFd fd(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    const std::string block(1 << 20, 's');
    bool ok = fd.Valid();
    for (std::size_t off = 0; ok && off < block.size();) {
      const ssize_t n = send(fd.Get(), block.data() + off, block.size() - off, MSG_NOSIGNAL);
      ok = n > 0;
      off += ok ? static_cast<std::size_t>(n) : 0;
    }
    std::unique_lock<std::mutex> lock(mutex);
    sent = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
    fd.Reset();
  });

  // The relay runs in a child process, started afresh from this program.
  const std::string exe = SelfExecutable();
  UniqueFd readyRead, readyWrite;
  ASSERT_TRUE(OpenPipe(readyRead, readyWrite, O_CLOEXEC));
  const std::string ready_fd = std::to_string(readyWrite.Get());
  std::vector<std::string> env_strings = {"KS_RELAY_CHILD_UID=" + std::to_string(m_uid),
                                          "KS_RELAY_CHILD_READY=" + ready_fd};
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = exe;
  std::string filter = "--gtest_filter=RelayChildProcess.DISABLED_RelaysUntilKilled";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {arg0.data(), filter.data(), disabled.data(), nullptr};
  const pid_t relay_child = fork();
  if (relay_child == 0) {
    // Only the ready pipe's writing end goes on to the relay's process.
    fcntl(readyWrite.Get(), F_SETFD, 0);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  ASSERT_GT(relay_child, 0);
  readyWrite.Reset();
  pollfd p{readyRead.Get(), POLLIN, 0};
  char c = 0;
  const bool relay_ready = poll(&p, 1, 3 * 10'000) == 1 && read(readyRead.Get(), &c, 1) == 1;
  readyRead.Reset();
  if (!relay_ready) {
    kill(relay_child, SIGKILL);
    waitpid(relay_child, nullptr, 0);
  }
  ASSERT_TRUE(relay_ready);

  ClientProcess client(m_uid, server, "", 4 << 20);
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, kWait, [&] { return sent; });
  }
  kill(relay_child, SIGKILL);
  waitpid(relay_child, nullptr, 0);
  const ClientResult result = client.Finish();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  }
  serving.join();
  listener.Reset();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(result.completed);
  // A cut stream must never look complete.
  EXPECT_EQ(result.io_error, ECONNRESET);
}

}  // namespace
}  // namespace platform::netfilter
