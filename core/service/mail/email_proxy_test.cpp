#include "core/service/mail/email_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/service/mail/testing/scripted_mail_peers.h"
#include "platform/netfilter/testing/netns_testing.h"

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
      {5100, 5599, {5100, 5101, 5102}},
      {5598, 5599, {5598, 5599, 5598}},
      {65534, 65535, {65534, 65535, 65534}},
  };
  for (const Case& c : cases) {
    CMailPortCounter counter(c.first, c.last);
    std::vector<std::uint16_t> taken;
    for (std::size_t i = 0; i < c.taken.size(); ++i) taken.push_back(counter.Take());
    EXPECT_EQ(taken, c.taken) << c.first;
  }
  const std::uint16_t pop3 = Pop3PortCounter().Take();
  const std::uint16_t smtp = SmtpPortCounter().Take();
  EXPECT_TRUE(pop3 >= 5100 && pop3 < 5600) << pop3;
  EXPECT_GE(smtp, 5600);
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

ConnectionRecordPtr RedirectedRecord(std::uint64_t id, std::uint16_t serverPort, std::uint16_t proxyPort) {
  ConnectionRecordPtr record = CreateConnectionRecord(id, L"S-1-22-1-1000", L"127.0.0.1", serverPort, L"/usr/bin/mpop",
                                                      42, false, nullptr);
  record->SetConnectionRedirect(8, L"127.0.0.1", proxyPort, "");
  return record;
}

// The greeting line the proxy passes on, or "" when it closes first.
std::string FirstLine(TcpStream& stream) {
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
  CMailPortCounter m_pop3Ports{5100, 5599};
  CMailPortCounter m_smtpPorts{5600, 65535};
  ScriptedMailQuestions m_questions;
};

TEST_F(EmailProxyTest, EachInitialisationTakesTheNextFreePorts) {
  TcpListener squatter;  // some other program holds 5102
  ASSERT_EQ(squatter.Listen(5102, 5), 0);
  CEmailProxy first({nullptr, &m_pop3Ports, &m_smtpPorts});
  CEmailProxy second({nullptr, &m_pop3Ports, &m_smtpPorts});
  ASSERT_TRUE(first.InitializeProxy(m_questions));
  ASSERT_TRUE(second.InitializeProxy(m_questions));
  EXPECT_EQ(first.Pop3Port(), 5100);
  EXPECT_EQ(first.SmtpPort(), 5600);
  EXPECT_EQ(second.Pop3Port(), 5101);
  EXPECT_EQ(second.SmtpPort(), 5601);
  first.ShutdownAllSockets();
  EXPECT_EQ(first.Pop3Port(), 0);
  ASSERT_TRUE(first.InitializeProxy(m_questions));
  EXPECT_EQ(first.Pop3Port(), 5103) << "5102 is taken and passed over";
  EXPECT_EQ(first.SmtpPort(), 5602);
}

TEST_F(EmailProxyTest, EachConnectionClaimsItsOwnRecord) {
  GreetingServer a("server A");
  GreetingServer b("server B");
  CEmailProxy proxy({nullptr, &m_pop3Ports, &m_smtpPorts});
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
  EXPECT_EQ(proxy.KeptCount(), 3u);
}

TEST_F(EmailProxyTest, ARedirectedConnectionClaimsTheRecordOfItsOwnDestination) {
  auto connector = std::make_shared<testing::ScriptedConnector>();
  CEmailProxy proxy({connector, &m_pop3Ports, &m_smtpPorts});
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

TEST_F(EmailProxyTest, ShutdownEndsIdleRelaysAndListeners) {
  GreetingServer server("idle");
  CEmailProxy proxy({nullptr, &m_pop3Ports, &m_smtpPorts});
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

}  // namespace
}  // namespace core::service::mail
