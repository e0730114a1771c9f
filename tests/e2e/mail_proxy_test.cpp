// The mail proxy against real mail servers and clients. Dovecot (POP3) and
// Postfix (SMTP, which advertises PIPELINING and CHUNKING) run on loopback
// inside the test program's network namespace, each from its own
// configuration in a scratch folder.
//
// MailPeersTest: the proxy alone, with the user's answers from a table;
// curl, fetchmail, mpop (pipelining), msmtp and swaks --pipeline talk to it.
// CoreMailTest: the whole road: the test user's mail client, aimed at the
// mail server's own address and port, is redirected by the core to the
// user's proxy, and the user's client answers the proxy's questions.
//
// Needs root; skips with the reason where it cannot run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/service/mail/email_proxy.h"
#include "core/service/mail/pop3_relay.h"
#include "core/service/mail/smtp_relay.h"
#include "core/service/mail/testing/scripted_mail_peers.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/mail_servers.h"

namespace {

using namespace e2e;
using core::service::mail::kPop3AccountBlocked;
using core::service::mail::kSmtpConnectionRefusal;
using core::service::mail::kSmtpRecipientRefusal;

constexpr std::uint16_t kPop3Port = 110;
constexpr std::uint16_t kSmtpPort = 25;

// The servers, once per test program, inside the installation's namespace.
// Only reached once the installation stands.
MailServers& Servers() {
  static MailServers servers(testkit::MakeTempDir("mail"), kPop3Port, kSmtpPort);
  return servers;
}

std::string SkipReason() {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) return at.skip;
  return Servers().Skip();
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The notice that stands for a stranger's message, as a client stores it.
void ExpectNotice(const std::string& stored, const std::string& sender, const std::string& what) {
  EXPECT_NE(stored.find("From: \"Kinshield Email Filter\""), std::string::npos) << what << "\n" << stored;
  EXPECT_NE(stored.find("A message from <" + sender + "> was blocked."), std::string::npos) << what << "\n" << stored;
  EXPECT_EQ(stored.find("Buy now."), std::string::npos) << what;
}

// ---- the proxy with the real peers -------------------------------------------------

class MailPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = SkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(m_proxy.InitializeProxy(m_questions));
  }

  // The filter's part: each connection about to reach a listener was
  // redirected there from the real server, and its record kept.
  void KeepRecords(bool pop3, int count = 1) {
    for (int i = 0; i < count; ++i) {
      auto record = core::service::CreateConnectionRecord(++m_nextId, L"S-1-22-1-1000", L"127.0.0.1",
                                                          pop3 ? kPop3Port : kSmtpPort, L"/usr/bin/client", 1,
                                                          false, nullptr);
      record->SetConnectionRedirect(8, L"127.0.0.1", pop3 ? m_proxy.Pop3Port() : m_proxy.SmtpPort(), "");
      m_proxy.KeepConnection(record);
    }
  }
  std::string Pop3Url(const std::string& path) const {
    return "pop3://127.0.0.1:" + std::to_string(m_proxy.Pop3Port()) + path;
  }
  std::string Folder(const std::string& hint) const { return testkit::MakeTempDir(hint).string(); }

  core::service::mail::testing::ScriptedMailQuestions m_questions{{"alice", "alice@home.test"},
                                                                 {"spammer@", "stranger@"}};
  core::service::mail::CEmailProxy m_proxy;
  std::uint64_t m_nextId = 0;
};

TEST_F(MailPeersTest, CurlGetsApprovedMessagesWholeAndAStrangersAsTheNotice) {
  KeepRecords(true, 2);
  const RunResult approved = RunShell(0, "curl -s -u kid:kidpw " + Pop3Url("/1"));
  EXPECT_EQ(approved.output, WithCrLf(Mailbox()[0].file));
  const RunResult stranger = RunShell(0, "curl -s -u kid:kidpw " + Pop3Url("/2"));
  ExpectNotice(stranger.output, "spammer@x.test", "curl");
  // It stands in for the status line and the message at their length.
  EXPECT_GE(stranger.output.size(), WithCrLf(Mailbox()[1].file).size());
}

TEST_F(MailPeersTest, FetchmailAndPipeliningMpopStoreTheSameMessages) {
  // fetchmail: USER/PASS, each message to its own file, no header of its own.
  const std::string fetched = Folder("fetchmail");
  const std::string rc = fetched + "/fetchmailrc";
  std::ofstream(rc) << "set no syslog\npoll 127.0.0.1 service " << m_proxy.Pop3Port()
                    << " protocol pop3 auth password\n  user \"kid\" there with password \"kidpw\" is root here\n"
                    << "  keep fetchall sslproto \"\" mda \"/bin/sh -c 'cat > " << fetched
                    << "/got/message.$(ls " << fetched << "/got | wc -l)'\"\n";
  fs::create_directories(fetched + "/got");
  chmod(rc.c_str(), 0700);
  KeepRecords(true);
  const RunResult fetchmail =
      RunShell(0, "FETCHMAILHOME=" + fetched + " fetchmail --invisible -f " + rc + " -v");
  EXPECT_EQ(fetchmail.exitCode, 0) << fetchmail.output;
  EXPECT_EQ(ReadFile(fetched + "/got/message.0"), Mailbox()[0].file) << fetchmail.output;
  ExpectNotice(ReadFile(fetched + "/got/message.1"), "spammer@x.test", "fetchmail");

  // mpop pipelines its commands when the server offers PIPELINING.
  const std::string box = Folder("mpop");
  for (const char* sub : {"/new", "/cur", "/tmp"}) fs::create_directories(box + sub);
  const std::string mpoprc = box + "/mpoprc";
  std::ofstream(mpoprc) << "account kid\nhost 127.0.0.1\nport " << m_proxy.Pop3Port()
                        << "\nuser kid\npassword kidpw\nauth user\ntls off\npipelining on\nkeep on\n"
                        << "only_new off\nreceived_header off\nuidls_file " << box << "/uidls\n"
                        << "delivery maildir " << box << "\n";
  chmod(mpoprc.c_str(), 0600);
  KeepRecords(true);
  const RunResult mpop = RunShell(0, "mpop -C " + mpoprc + " --debug kid");
  EXPECT_EQ(mpop.exitCode, 0) << mpop.output;
  EXPECT_NE(mpop.output.find("PIPELINING"), std::string::npos) << mpop.output;
  std::vector<std::string> stored;
  for (const auto& entry : fs::directory_iterator(box + "/new")) stored.push_back(ReadFile(entry.path()));
  ASSERT_EQ(stored.size(), 2u) << mpop.output;
  const bool firstIsApproved = stored[0] == Mailbox()[0].file;
  EXPECT_EQ(stored[firstIsApproved ? 0 : 1], Mailbox()[0].file);
  ExpectNotice(stored[firstIsApproved ? 1 : 0], "spammer@x.test", "mpop");
}

TEST_F(MailPeersTest, ARefusedAccountGetsTheRefusalAndNeverLogsIn) {
  const std::string mpoprc = Folder("mpop") + "/mpoprc";
  std::ofstream(mpoprc) << "account alice\nhost 127.0.0.1\nport " << m_proxy.Pop3Port()
                        << "\nuser alice\npassword alicepw\nauth user\ntls off\nkeep on\ndelivery mbox /dev/null\n";
  chmod(mpoprc.c_str(), 0600);
  struct Case {
    const char* what;
    std::string command;
    std::string shown;  // how the client shows the server's line
  };
  const std::vector<Case> cases = {
      {"curl, AUTH PLAIN", "curl -v -u alice:alicepw " + Pop3Url("/"), "< "},
      {"mpop, USER", "mpop -C " + mpoprc + " --debug alice", "<-- "},
  };
  for (const Case& c : cases) {
    KeepRecords(true);
    const RunResult refused = RunShell(0, c.command);
    EXPECT_NE(refused.exitCode, 0) << c.what;
    EXPECT_NE(refused.output.find(c.shown + Trimmed(std::string(kPop3AccountBlocked))), std::string::npos)
        << c.what << "\n" << refused.output;
  }
  EXPECT_EQ(Servers().DovecotLog().find("user=<alice>"), std::string::npos) << Servers().DovecotLog();
}

TEST_F(MailPeersTest, SmtpClientsDeliverToApprovedRecipientsAndGetThe533ForOthers) {
  const std::string message = Folder("smtp") + "/message";
  std::ofstream(message) << "From: kid@home.test\nTo: someone\nSubject: from the tests\n\nhello over smtp\n";
  const std::string smtp = "--server 127.0.0.1:" + std::to_string(m_proxy.SmtpPort());
  const std::string msmtp = "msmtp --host=127.0.0.1 --port=" + std::to_string(m_proxy.SmtpPort()) +
                            " --tls=off --auth=off --from=";
  struct Case {
    const char* what;
    std::string command;
    bool delivered;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"msmtp, approved", msmtp + "kid@home.test friend@x.test < " + message, true, ""},
      {"msmtp, stranger", msmtp + "kid@home.test stranger@x.test < " + message, false,
       Trimmed(std::string(kSmtpRecipientRefusal))},
      {"swaks --pipeline, approved", "swaks --pipeline " + smtp + " --from kid@home.test --to friend@x.test", true,
       ""},
      {"swaks --pipeline, stranger", "swaks --pipeline " + smtp + " --from kid@home.test --to stranger@x.test", false,
       Trimmed(std::string(kSmtpRecipientRefusal))},
      {"swaks --pipeline, refused sender", "swaks --pipeline " + smtp + " --from alice@home.test --to friend@x.test",
       false, Trimmed(std::string(kSmtpConnectionRefusal))},
  };
  for (const Case& c : cases) {
    const std::size_t before = Servers().Delivered("friend").size();
    KeepRecords(false);
    const RunResult run = RunShell(0, c.command);
    if (c.delivered) {
      EXPECT_EQ(run.exitCode, 0) << c.what << "\n" << run.output;
      // Delivery is Postfix's own business after its "250 queued".
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (Servers().Delivered("friend").size() == before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(Servers().Delivered("friend").size(), before + 1) << c.what << "\n" << Servers().PostfixLog();
    } else {
      EXPECT_NE(run.exitCode, 0) << c.what;
      EXPECT_NE(run.output.find(c.refusal), std::string::npos) << c.what << "\n" << run.output;
    }
  }
  bool bodyArrived = false;
  for (const std::string& delivered : Servers().Delivered("friend")) {
    bodyArrived = bodyArrived || delivered.ends_with("\nhello over smtp\n");
  }
  EXPECT_TRUE(bodyArrived);
  EXPECT_EQ(Servers().PostfixLog().find("to=<stranger@x.test>"), std::string::npos) << Servers().PostfixLog();
  EXPECT_TRUE(Servers().Delivered("stranger").empty());
}

// ---- the whole road ------------------------------------------------------------------

class CoreMailTest : public CoreTrafficTest {
 protected:
  void SetUp() override {
    const std::string why = SkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    CoreTrafficTest::SetUp();
  }
  std::vector<std::string> MoreClientRules() const override {
    return {"--exact", "EM:?,=>EM:Y",
            "--exact", "EM:ACC,alice=>EM:Y",
            "--prefix", "EM:ACC,=>EM:N",
            "--regex", "EM:MSG,i,.*spammer@.*=>EM:Y",
            "--regex", "EM:MSG,o,.*stranger@.*=>EM:Y",
            "--prefix", "EM:MSG,=>EM:N"};
  }
};

TEST_F(CoreMailTest, TheUsersMailIsRelayedThroughItsProxyAndTheClientDecides) {
  // A first connection lets the user's filter take in the client's data,
  // which opens the mail proxy.
  EXPECT_EQ(Curl(at_.uid, "/usr/bin/curl", Url(at_, "/ok.html")).exitCode, 0);

  const std::string origin = platform::netfilter::testing::kOriginIpv4;
  const std::string pop3 = "pop3://" + origin + ":" + std::to_string(kPop3Port);
  const RunResult approved = RunAs(at_.uid, {"/usr/bin/curl", "-s", "-u", "kid:kidpw", pop3 + "/1"}, Environment());
  EXPECT_EQ(approved.output, WithCrLf(Mailbox()[0].file)) << Questions();
  const RunResult stranger = RunAs(at_.uid, {"/usr/bin/curl", "-s", "-u", "kid:kidpw", pop3 + "/2"}, Environment());
  ExpectNotice(stranger.output, "spammer@x.test", "the user's curl");
  const RunResult refused =
      RunAs(at_.uid, {"/bin/sh", "-c", "curl -v -u alice:alicepw " + pop3 + "/ 2>&1"}, Environment());
  EXPECT_NE(refused.output.find("< " + Trimmed(std::string(kPop3AccountBlocked))), std::string::npos)
      << refused.output;

  const RunResult blocked = RunAs(
      at_.uid,
      {"/bin/sh", "-c",
       "swaks --pipeline --server " + origin + ":" + std::to_string(kSmtpPort) +
           " --from kid@home.test --to stranger@x.test 2>&1"},
      Environment());
  EXPECT_NE(blocked.output.find(Trimmed(std::string(kSmtpRecipientRefusal))), std::string::npos) << blocked.output;

  const std::string questions = Questions();
  for (const char* asked : {"EM:?,", "EM:ACC,kid", "EM:MSG,i,From: Friend <friend@x.test>",
                            "EM:MSG,i,From: Stranger <spammer@x.test>", "EM:ACC,alice", "EM:ACC,kid@home.test",
                            "EM:MSG,o,TO:<stranger@x.test>"}) {
    EXPECT_NE(questions.find(asked), std::string::npos) << asked << "\n" << questions;
  }
  EXPECT_EQ(Servers().PostfixLog().find("to=<stranger@x.test>"), std::string::npos);

  // The relays' lines are in the core's debug log, the credentials are not.
  const std::string debugLog = ReadFile(core::service::CoreDebugLogPath(0));
  EXPECT_NE(debugLog.find("CPOP3SocketThread::DoWork() - BEGIN"), std::string::npos);
  EXPECT_NE(debugLog.find("(credentials not shown)"), std::string::npos);
  for (const char* secret : {"AGtpZABraWRwdw==", "AGFsaWNlAGFsaWNlcHc=", "kidpw", "alicepw"}) {
    EXPECT_EQ(debugLog.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
