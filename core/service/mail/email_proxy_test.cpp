#include "core/service/mail/email_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/service/mail/testing/scripted_mail_peers.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/service/descriptor_limit.h"
#include "tests/testkit/wait_until.h"

namespace core::service::mail {
namespace {

using platform::tcp::TcpListener;
using platform::tcp::TcpStream;
using testing::ScriptedMailQuestions;

TEST(MailPortCounterTest, StaysInItsRangeAndNeverGivesZero) {
  struct Case {
    std::uint16_t first, last;
    std::vector<std::uint16_t> taken;
  };
  const std::vector<Case> cases = {
      {221, 280, {221, 222, 223}},
      {279, 280, {279, 280, 279}},
      {65534, 65535, {65534, 65535, 65534}},
  };
  for (const Case& c : cases) {
    CMailPortCounter counter(c.first, c.last);
    std::vector<std::uint16_t> taken;
    for (std::size_t i = 0; i < c.taken.size(); ++i) taken.push_back(counter.Take());
    EXPECT_EQ(taken, c.taken) << c.first;
  }
  // Both ranges lie where only a privileged program may bind.
  const std::uint16_t pop3 = Pop3PortCounter().Take();
  const std::uint16_t smtp = SmtpPortCounter().Take();
  EXPECT_TRUE(pop3 >= kFirstPop3Port && pop3 <= kLastPop3Port) << pop3;
  EXPECT_TRUE(smtp >= kFirstSmtpPort && smtp <= kLastSmtpPort) << smtp;
  EXPECT_LT(kLastSmtpPort, 1024);
  EXPECT_LT(kLastPop3Port, kFirstSmtpPort);
}

// A mail server on loopback that greets with its name and then waits for
// the peer to close.
class GreetingServer {
 public:
  explicit GreetingServer(std::string name) : m_name(std::move(name)) {
    EXPECT_EQ(m_listener.Listen(0, 5), 0);
    m_thread = std::thread([this] {
      for (;;) {
        TcpStream peer = m_listener.Accept();
        if (!peer.Valid()) return;
        peer.SendAll("+OK " + m_name + "\r\n");
        char buffer[256];
        while (peer.Receive(buffer, sizeof(buffer)) > 0) {
        }
      }
    });
  }
  ~GreetingServer() {
    m_listener.Shutdown();
    m_thread.join();
  }
  std::uint16_t Port() const { return m_listener.Port(); }

 private:
  std::string m_name;
  TcpListener m_listener;
  std::thread m_thread;
};

// A mail server on loopback that greets every connection and holds it open
// until told to close them all.
class HoldingServer {
 public:
  HoldingServer() {
    EXPECT_EQ(m_listener.Listen(0, 4096), 0);
    m_thread = std::thread([this] {
      for (;;) {
        TcpStream peer = m_listener.Accept();
        if (!peer.Valid()) return;
        peer.SendAll("+OK held\r\n");
        std::lock_guard guard(m_lock);
        m_peers.push_back(std::move(peer));
      }
    });
  }
  ~HoldingServer() {
    m_listener.Shutdown();
    m_thread.join();
  }
  std::uint16_t Port() const { return m_listener.Port(); }
  void CloseAll() {
    std::lock_guard guard(m_lock);
    m_peers.clear();
  }
  // Connections whose proxy side has ended.
  std::size_t Ended() {
    std::lock_guard guard(m_lock);
    std::size_t ended = 0;
    for (TcpStream& peer : m_peers) {
      pollfd p{peer.Handle(), POLLIN, 0};
      if (poll(&p, 1, 0) == 1) ++ended;
    }
    return ended;
  }

 private:
  TcpListener m_listener;
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<TcpStream> m_peers;
};

std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

ConnectionRecordPtr RedirectedRecord(std::uint64_t id, std::uint16_t serverPort, std::uint16_t proxyPort) {
  ConnectionRecordPtr record = CreateConnectionRecord(id, L"S-1-22-1-1000", L"127.0.0.1", serverPort, L"/usr/bin/mpop",
                                                      42, false, nullptr);
  record->SetConnectionRedirect(8, L"127.0.0.1", proxyPort, "");
  return record;
}

// The greeting line the proxy passes on, or "" when it closes first.
std::string FirstLine(TcpStream& stream) {
  // A test that goes wrong fails rather than hangs.
  stream.SetTimeouts(60'000, 60'000);
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && stream.Receive(&c, 1) == 1) line += c;
  return line;
}

class EmailProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& why = platform::netfilter::testing::EnterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  EmailProxyParts Parts(std::shared_ptr<IMailConnector> connector = nullptr) {
    EmailProxyParts parts;
    parts.connector = std::move(connector);
    parts.pop3Ports = &m_pop3Ports;
    parts.smtpPorts = &m_smtpPorts;
    return parts;
  }
  CMailPortCounter m_pop3Ports{kFirstPop3Port, kLastPop3Port};
  CMailPortCounter m_smtpPorts{kFirstSmtpPort, kLastSmtpPort};
  ScriptedMailQuestions m_questions;
};

TEST_F(EmailProxyTest, EachInitialisationTakesTheNextFreePorts) {
  TcpListener service;  // some service of the host holds 223
  ASSERT_EQ(service.Listen(223, 5), 0);
  CEmailProxy first(Parts());
  CEmailProxy second(Parts());
  ASSERT_TRUE(first.InitializeProxy(m_questions));
  ASSERT_TRUE(second.InitializeProxy(m_questions));
  EXPECT_EQ(first.Pop3Port(), 221);
  EXPECT_EQ(first.SmtpPort(), 281);
  EXPECT_EQ(second.Pop3Port(), 222);
  EXPECT_EQ(second.SmtpPort(), 282);
  first.ShutdownAllSockets();
  EXPECT_EQ(first.Pop3Port(), 0);
  ASSERT_TRUE(first.InitializeProxy(m_questions));
  EXPECT_EQ(first.Pop3Port(), 224) << "223 is taken and passed over";
  EXPECT_EQ(first.SmtpPort(), 283);
}

// Writes a sysctl of the test's private network namespace; the old value.
std::string SetSysctl(const std::string& name, const std::string& value) {
  const std::string path = "/proc/sys/net/" + name;
  std::string old;
  std::ifstream(path) >> old;
  std::ofstream(path) << value;
  return old;
}

// The errno of binding 127.0.0.1:`port` as `uid` (0: it worked), in a
// child that makes system calls only.
int BindAs(uid_t uid, std::uint16_t port) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        syscall(SYS_setresuid, uid, uid, uid) != 0) {
      _exit(255);
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _exit(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(EmailProxyTest, NoUserCanTakeTheListenersPortsFirst) {
  // As a user: binding any port of either range is refused.
  const uid_t user = platform::netfilter::testing::UnusedOrdinaryUid();
  for (const std::uint16_t port : {kFirstPop3Port, kLastPop3Port, kFirstSmtpPort, kLastSmtpPort}) {
    EXPECT_EQ(BindAs(user, port), EACCES) << port;
  }
  // Where the system opened those ports to every program, the proxy does
  // not listen there at all (and the filter then resets mail).
  const std::string old = SetSysctl("ipv4/ip_unprivileged_port_start", "0");
  CEmailProxy proxy(Parts());
  EXPECT_FALSE(proxy.InitializeProxy(m_questions));
  EXPECT_EQ(proxy.Pop3Port(), 0);
  EXPECT_EQ(proxy.SmtpPort(), 0);
  SetSysctl("ipv4/ip_unprivileged_port_start", old);
  EXPECT_TRUE(proxy.InitializeProxy(m_questions));
}

TEST_F(EmailProxyTest, EachConnectionClaimsItsOwnRecord) {
  GreetingServer a("server A");
  GreetingServer b("server B");
  CEmailProxy proxy(Parts());
  ASSERT_TRUE(proxy.InitializeProxy(m_questions));
  proxy.KeepConnection(RedirectedRecord(1, a.Port(), proxy.Pop3Port()));
  proxy.KeepConnection(RedirectedRecord(2, b.Port(), proxy.SmtpPort()));  // another listener's
  proxy.KeepConnection(RedirectedRecord(3, b.Port(), proxy.Pop3Port()));

  TcpStream first = TcpStream::Connect("127.0.0.1", proxy.Pop3Port());
  ASSERT_TRUE(first.Valid());
  EXPECT_EQ(FirstLine(first), "+OK server A\r\n");
  TcpStream second = TcpStream::Connect("127.0.0.1", proxy.Pop3Port());
  ASSERT_TRUE(second.Valid());
  EXPECT_EQ(FirstLine(second), "+OK server B\r\n");
  // No record is left for a third: it is closed without a server.
  TcpStream third = TcpStream::Connect("127.0.0.1", proxy.Pop3Port());
  ASSERT_TRUE(third.Valid());
  EXPECT_EQ(FirstLine(third), "");
  EXPECT_EQ(proxy.KeptCount(), 1u) << "the SMTP listener's record waits";
}

TEST_F(EmailProxyTest, ARedirectedConnectionClaimsTheRecordOfItsOwnDestination) {
  auto connector = std::make_shared<testing::ScriptedConnector>();
  CEmailProxy proxy(Parts(connector));
  ASSERT_TRUE(proxy.InitializeProxy(m_questions));
  // The servers' addresses lead to the proxy's listener, as a nat redirect
  // of this host's own connections sends them.
  const std::string port = std::to_string(proxy.Pop3Port());
  ASSERT_EQ(std::system(("ip route add 192.0.2.0/24 dev lo src 127.0.0.1 && nft add table ip mailtest && "
                         "nft add chain ip mailtest out '{ type nat hook output priority -100; }' && "
                         "nft add rule ip mailtest out ip daddr 192.0.2.0/24 tcp dport 110 redirect to :" + port)
                            .c_str()),
            0);
  for (const std::wstring server : {L"192.0.2.1", L"192.0.2.2"}) {
    auto record = CreateConnectionRecord(1, L"S-1-22-1-1000", server, 110, L"/usr/bin/mpop", 42, false, nullptr);
    record->SetConnectionRedirect(8, L"127.0.0.1", proxy.Pop3Port(), "");
    proxy.KeepConnection(record);
  }
  // The younger record's server first: it is not given the older record.
  for (const char* server : {"192.0.2.2", "192.0.2.1"}) {
    TcpStream client = TcpStream::Connect(server, 110);
    ASSERT_TRUE(client.Valid()) << server;
    EXPECT_EQ(FirstLine(client), "") << "no server answers in this test";
  }
  EXPECT_EQ(connector->Asked(), (std::vector<std::string>{"192.0.2.2:110", "192.0.2.1:110"}));
  std::system("nft delete table ip mailtest");
}

TEST_F(EmailProxyTest, AProviderModeConnectionNamesItsServerInItsFirstBytes) {
  struct Case {
    const char* what;
    bool pop3;
    std::vector<std::string> pieces;  // sent one after another
    std::vector<std::string> asked;   // the servers the proxy connects to
  };
  const std::vector<Case> cases = {
      {"POP3", true, {"192.0.2.7"}, {"192.0.2.7:110"}},
      {"SMTP", false, {"198.51.100.20"}, {"198.51.100.20:25"}},
      {"an address in two pieces", true, {"192.0.", "2.9"}, {"192.0.2.9:110"}},
      {"the longest address", true, {"203.255.255.254"}, {"203.255.255.254:110"}},
      {"this host", true, {"127.0.0.1"}, {}},
      {"no host", false, {"0.0.0.0"}, {}},
      {"broadcast", true, {"255.255.255.255"}, {}},
      {"a command instead", true, {"USER kid\r\n"}, {}},
      {"a host name", false, {"mail.x.test"}, {}},
      {"closed before a whole address", true, {"192.0.2"}, {}},
      {"nothing at all", true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto connector = std::make_shared<testing::ScriptedConnector>();
    EmailProxyParts parts = Parts(connector);
    parts.libraryUser = static_cast<std::uint32_t>(getuid());
    CEmailProxy proxy(std::move(parts));
    ASSERT_TRUE(proxy.InitializeProxy(m_questions));
    TcpStream client = TcpStream::Connect("127.0.0.1", c.pop3 ? proxy.Pop3Port() : proxy.SmtpPort());
    ASSERT_TRUE(client.Valid());
    // Pieces are read as they come: taken in one receive or in two, they
    // name the same server.
    for (const std::string& piece : c.pieces) ASSERT_TRUE(client.SendAll(piece));
    // The mail client waits for a greeting; here it ends its side, so a
    // proxy still waiting for the rest of an address ends too.
    if (c.asked.empty()) ::shutdown(client.Handle(), SHUT_WR);
    // No server answers in this test: the proxy closes once it is done.
    EXPECT_EQ(FirstLine(client), "");
    EXPECT_EQ(connector->Asked(), c.asked);
  }
}

TEST_F(EmailProxyTest, AProviderModeProxyTakesOnlyItsUsersConnections) {
  auto connector = std::make_shared<testing::ScriptedConnector>();
  EmailProxyParts parts = Parts(connector);
  parts.libraryUser = platform::netfilter::testing::UnusedOrdinaryUid();  // not this test's uid
  CEmailProxy proxy(std::move(parts));
  ASSERT_TRUE(proxy.InitializeProxy(m_questions));
  TcpStream client = TcpStream::Connect("127.0.0.1", proxy.Pop3Port());
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(client.SendAll("192.0.2.7"));
  EXPECT_EQ(FirstLine(client), "");
  EXPECT_TRUE(connector->Asked().empty());
}

TEST_F(EmailProxyTest, ShutdownEndsIdleRelaysAndListeners) {
  GreetingServer server("idle");
  CEmailProxy proxy(Parts());
  ASSERT_TRUE(proxy.InitializeProxy(m_questions));
  const std::uint16_t port = proxy.Pop3Port();
  proxy.KeepConnection(RedirectedRecord(1, server.Port(), port));
  TcpStream client = TcpStream::Connect("127.0.0.1", port);
  ASSERT_TRUE(client.Valid());
  ASSERT_EQ(FirstLine(client), "+OK idle\r\n");
  // Client and server both wait; the relay sits in a receive.
  EXPECT_EQ(proxy.ShutdownAllSockets(), 0);
  char c;
  EXPECT_EQ(client.Receive(&c, 1), 0);
  EXPECT_EQ(proxy.KeptCount(), 0u);
  EXPECT_EQ(proxy.RelayCount(), 0u);
  EXPECT_FALSE(TcpStream::Connect("127.0.0.1", port).Valid());
}

TEST_F(EmailProxyTest, IdleConnectionsWaitWithoutAThreadEachAndEndWithTheirClient) {
  HoldingServer server;
  CEmailProxy proxy(Parts());
  ASSERT_TRUE(proxy.InitializeProxy(m_questions));
  const std::size_t threadsBefore = ThreadCount();
  constexpr std::size_t kIdle = 300;
  std::vector<TcpStream> clients;
  for (std::size_t i = 0; i < kIdle; ++i) {
    proxy.KeepConnection(RedirectedRecord(i + 1, server.Port(), proxy.Pop3Port()));
    clients.push_back(TcpStream::Connect("127.0.0.1", proxy.Pop3Port()));
    ASSERT_EQ(FirstLine(clients.back()), "+OK held\r\n") << i;
  }
  ASSERT_TRUE(testkit::WaitUntil([&] { return proxy.WaitingRelayCount() == kIdle; })) << proxy.WaitingRelayCount();
  // One event loop and a bounded pool, whatever the number of connections.
  EXPECT_LE(ThreadCount(), threadsBefore + 1 + 16);
  // The client goes: its relay ends, and the server's connection with it.
  clients.clear();
  EXPECT_TRUE(testkit::WaitUntil([&] { return proxy.RelayCount() == 0; })) << proxy.RelayCount();
  EXPECT_TRUE(testkit::WaitUntil([&] { return server.Ended() == kIdle; })) << server.Ended();
}

TEST_F(EmailProxyTest, ARelayEndsWhenTheServerGoes) {
  HoldingServer server;
  CEmailProxy proxy(Parts());
  ASSERT_TRUE(proxy.InitializeProxy(m_questions));
  proxy.KeepConnection(RedirectedRecord(1, server.Port(), proxy.SmtpPort()));
  TcpStream client = TcpStream::Connect("127.0.0.1", proxy.SmtpPort());
  ASSERT_EQ(FirstLine(client), "+OK held\r\n");
  ASSERT_TRUE(testkit::WaitUntil([&] { return proxy.WaitingRelayCount() == 1; }));
  server.CloseAll();
  char c;
  EXPECT_EQ(client.Receive(&c, 1), 0);
  EXPECT_TRUE(testkit::WaitUntil([&] { return proxy.RelayCount() == 0; }));
}

TEST_F(EmailProxyTest, AClientThatSaysNothingIsCutOffAtItsIdleTimeOut) {
  HoldingServer server;
  EmailProxyParts parts = Parts();
  // Long enough for the greeting to be relayed on a loaded machine.
  parts.timeouts.clientIdle = std::chrono::seconds(3);
  CEmailProxy proxy(parts);
  ASSERT_TRUE(proxy.InitializeProxy(m_questions));
  proxy.KeepConnection(RedirectedRecord(1, server.Port(), proxy.Pop3Port()));
  TcpStream client = TcpStream::Connect("127.0.0.1", proxy.Pop3Port());
  ASSERT_EQ(FirstLine(client), "+OK held\r\n");
  char c;
  EXPECT_EQ(client.Receive(&c, 1), 0);
  EXPECT_TRUE(testkit::WaitUntil([&] { return server.Ended() == 1; }));
}

TEST_F(EmailProxyTest, ABurstOfConnectionsIsTakenWhole) {
  platform::service::RaiseDescriptorLimit();
  HoldingServer server;
  CEmailProxy proxy(Parts());
  ASSERT_TRUE(proxy.InitializeProxy(m_questions));
  // The listener holds a burst while the proxy takes it.
  const std::string port = std::to_string(proxy.Pop3Port());
  FILE* ss = popen(("ss -Hltn 'sport = :" + port + "'").c_str(), "r");
  ASSERT_NE(ss, nullptr);
  char state[32] = {};
  unsigned long queued = 0, backlog = 0;
  ASSERT_EQ(fscanf(ss, "%31s %lu %lu", state, &queued, &backlog), 3);
  pclose(ss);
  EXPECT_GE(backlog, 1200u);

  constexpr std::size_t kBurst = 1200;
  for (std::size_t i = 0; i < kBurst; ++i) {
    proxy.KeepConnection(RedirectedRecord(i + 1, server.Port(), proxy.Pop3Port()));
  }
  std::vector<TcpStream> clients;
  for (std::size_t i = 0; i < kBurst; ++i) {
    clients.push_back(TcpStream::Connect("127.0.0.1", proxy.Pop3Port()));
    ASSERT_TRUE(clients.back().Valid()) << i;
  }
  for (std::size_t i = 0; i < kBurst; ++i) ASSERT_EQ(FirstLine(clients[i]), "+OK held\r\n") << i;
}

}  // namespace
}  // namespace core::service::mail
