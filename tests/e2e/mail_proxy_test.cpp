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
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/mail/email_proxy.h"
#include "core/service/mail/mail_ports.h"
#include "core/service/mail/pop3_relay.h"
#include "core/service/mail/provider_mail_proxy.h"
#include "core/service/mail/smtp_relay.h"
#include "core/service/mail/testing/scripted_mail_peers.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/mail_servers.h"
#include "tests/testkit/provider_mode.h"
#include "tests/testkit/wait_until.h"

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

// Why a mail server that is installed did not start; such a test fails.
const std::string& StartFailure() { return Servers().Failure(); }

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

// The user's client as the tests of real peers answer it: by lists of
// refused accounts and of texts to refuse (ScriptedMailQuestions), the way
// the fake client's rules are written.
class MailPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = SkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(StartFailure(), "");
    ASSERT_TRUE(m_proxy.InitializeProxy(Questions()));
  }
  virtual core::service::mail::IMailQuestions& Questions() { return m_questions; }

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
  // A conversation with the server behind the listener, its greeting read.
  std::unique_ptr<MailConversation> Converse(bool pop3) {
    KeepRecords(pop3);
    auto talk = std::make_unique<MailConversation>(pop3 ? m_proxy.Pop3Port() : m_proxy.SmtpPort());
    EXPECT_TRUE(talk->Connected());
    if (pop3) {
      EXPECT_EQ(talk->Line().rfind("+OK", 0), 0u);
    } else {
      EXPECT_EQ(talk->Reply().rfind("220 ", 0), 0u);
    }
    return talk;
  }
  std::size_t Logins(const std::string& user) const {
    return CountOf(Servers().DovecotLog(), "Login: user=<" + user + ">");
  }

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
  for (std::size_t i = 1; i < Mailbox().size(); ++i) {
    ExpectNotice(ReadFile(fetched + "/got/message." + std::to_string(i)), "spammer@x.test", "fetchmail");
  }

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
  ASSERT_EQ(stored.size(), Mailbox().size()) << mpop.output;
  EXPECT_EQ(std::count(stored.begin(), stored.end(), Mailbox()[0].file), 1) << mpop.output;
  for (const std::string& message : stored) {
    if (message != Mailbox()[0].file) ExpectNotice(message, "spammer@x.test", "mpop");
  }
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
      testkit::WaitUntil([&] { return Servers().Delivered("friend").size() != before; });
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

TEST_F(MailPeersTest, EveryFormOfLoginIsAskedAboutAsDovecotLogsItIn) {
  const std::string credentials = "AGFsaWNlAGFsaWNlcHc=";  // "\0alice\0alicepw"
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // sent one after the other, each answer read
  };
  const std::vector<Case> cases = {
      // A trailing blank is no initial response: Dovecot prompts, and the
      // next line logs in.
      {"AUTH PLAIN and a blank", {"AUTH PLAIN \r\n", credentials + "\r\n"}},
      {"AUTH PLAIN, credentials after blanks", {"AUTH PLAIN\r\n", "  " + credentials + "\r\n"}},
      // Dovecot folds the name: ALICE logs in alice.
      {"USER in capitals", {"USER ALICE\r\n", "PASS alicepw\r\n"}},
  };
  const std::size_t before = Logins(kRefusedUser);
  for (const Case& c : cases) {
    std::unique_ptr<MailConversation> talk = Converse(true);
    std::string answers;
    for (const std::string& line : c.lines) {
      talk->Send(line);
      answers += talk->Line();
    }
    EXPECT_NE(answers.find(Trimmed(std::string(kPop3AccountBlocked))), std::string::npos) << c.what << "\n" << answers;
    // The proxy answers on its own until the client quits.
    talk->Send("STAT\r\n");
    EXPECT_EQ(talk->Line(), std::string(kPop3AccountBlocked)) << c.what;
    talk->Send("QUIT\r\n");
    EXPECT_EQ(talk->Rest(), "+OK\r\n") << c.what;
  }
  EXPECT_EQ(Logins(kRefusedUser), before) << Servers().DovecotLog();
}

TEST_F(MailPeersTest, SmtpCommandsAreReadAsPostfixReadsThem) {
  struct Case {
    const char* what;
    std::string mail;
    std::string rcpt;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a tab after RCPT", "MAIL FROM:<kid@home.test>\r\n", "RCPT\tTO:<stranger@x.test>\r\n",
       Trimmed(std::string(kSmtpRecipientRefusal))},
      {"a blank before RCPT", "MAIL FROM:<kid@home.test>\r\n", " RCPT TO:<stranger@x.test>\r\n",
       Trimmed(std::string(kSmtpRecipientRefusal))},
      {"blanks around the path", "MAIL FROM:<kid@home.test>\r\n", "rcpt  to: <stranger@x.test>\r\n",
       Trimmed(std::string(kSmtpRecipientRefusal))},
      {"a tab after MAIL, refused sender", "MAIL\tFROM:<alice@home.test>\r\n", "RCPT TO:<friend@x.test>\r\n",
       Trimmed(std::string(kSmtpConnectionRefusal))},
  };
  const std::size_t friendBefore = Servers().Delivered("friend").size();
  for (const Case& c : cases) {
    std::unique_ptr<MailConversation> talk = Converse(false);
    talk->Send("EHLO kid.test\r\n");
    talk->Reply();
    talk->Send(c.mail);
    talk->Reply();
    talk->Send(c.rcpt);
    const std::string reply = talk->Reply();
    EXPECT_NE(reply.find(c.refusal), std::string::npos) << c.what << "\n" << reply;
    // Were the recipient taken, this is the message it would get.
    talk->Send("DATA\r\n");
    const std::string data = talk->Reply();
    if (data.rfind("354", 0) == 0) {
      talk->Send("Subject: " + std::string(c.what) + "\r\n\r\nunchecked\r\n.\r\n");
      talk->Reply();
    }
    EXPECT_EQ(data, std::string(kSmtpConnectionRefusal)) << c.what;
    talk->Send("QUIT\r\n");
    EXPECT_EQ(talk->Rest(), std::string(core::service::mail::kSmtpLocalQuit)) << c.what;
  }
  EXPECT_TRUE(Servers().Delivered("stranger").empty());
  EXPECT_EQ(Servers().Delivered("friend").size(), friendBefore);
  EXPECT_EQ(Servers().PostfixLog().find("to=<stranger@x.test>"), std::string::npos) << Servers().PostfixLog();
}

TEST_F(MailPeersTest, ATransactionSmuggledAfterABareLineFeedDotIsCheckedLikeAnyOther) {
  const std::size_t friendBefore = Servers().Delivered("friend").size();
  std::unique_ptr<MailConversation> talk = Converse(false);
  talk->Send("EHLO kid.test\r\n");
  talk->Reply();
  talk->Send("MAIL FROM:<kid@home.test>\r\n");
  talk->Reply();
  talk->Send("RCPT TO:<friend@x.test>\r\n");
  talk->Reply();
  talk->Send("DATA\r\n");
  ASSERT_EQ(talk->Reply().rfind("354", 0), 0u);
  // Postfix ends data at "\n.\n" too; what follows is a second transaction.
  talk->Send("Subject: visible\r\n\r\nvisible\n.\nMAIL FROM:<kid@home.test>\r\nRCPT TO:<stranger@x.test>\r\n"
             "DATA\r\nSubject: hidden\r\n\r\nhidden\r\n.\r\nQUIT\r\n");
  const std::string replies = talk->Rest();
  EXPECT_NE(replies.find("250 2.0.0 Ok: queued"), std::string::npos) << replies;
  EXPECT_NE(replies.find(Trimmed(std::string(kSmtpRecipientRefusal))), std::string::npos) << replies;
  testkit::WaitUntil([&] { return Servers().Delivered("friend").size() != friendBefore; });
  const std::vector<std::string> delivered = Servers().Delivered("friend");
  ASSERT_EQ(delivered.size(), friendBefore + 1) << Servers().PostfixLog();
  EXPECT_TRUE(delivered.back().ends_with("\nvisible\n")) << delivered.back();
  EXPECT_TRUE(Servers().Delivered("stranger").empty());
  EXPECT_EQ(Servers().PostfixLog().find("to=<stranger@x.test>"), std::string::npos) << Servers().PostfixLog();
}

TEST_F(MailPeersTest, IdleConnectionsHoldNoThreadAndEndWithTheirClient) {
  constexpr std::size_t kIdle = 200;
  std::size_t threadsBefore = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++threadsBefore;
  std::vector<std::unique_ptr<MailConversation>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) idle.push_back(Converse(true));
  testkit::WaitUntil([&] { return m_proxy.WaitingRelayCount() >= kIdle; });
  EXPECT_EQ(m_proxy.WaitingRelayCount(), kIdle);
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++threads;
  EXPECT_LE(threads, threadsBefore + 17) << "one event loop and a bounded pool";
  idle.clear();
  testkit::WaitUntil([&] { return m_proxy.RelayCount() == 0; });
  EXPECT_EQ(m_proxy.RelayCount(), 0u);
}

// The user's client as the real one answers: approved only when an approved
// address or account appears in what it is asked (the client finds an
// approved address anywhere in the text).
class ClientListQuestions : public core::service::mail::IMailQuestions {
 public:
  bool ShouldBlockEmailAccount(std::string_view account) override {
    return !(account == "kid" || account == "kid@home.test");
  }
  bool ShouldBlockEmailAddress(bool, std::string_view text) override {
    std::lock_guard guard(m_lock);
    m_asked.emplace_back(text);
    return text.find("friend@x.test") == std::string_view::npos;
  }
  std::vector<std::string> Asked() {
    std::lock_guard guard(m_lock);
    return m_asked;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_asked;
};

class MailClientListsTest : public MailPeersTest {
 protected:
  core::service::mail::IMailQuestions& Questions() override { return m_lists; }
  ClientListQuestions m_lists;
};

TEST_F(MailClientListsTest, OnlyTheRecipientsAddressIsAskedAboutNotItsParameters) {
  std::unique_ptr<MailConversation> talk = Converse(false);
  talk->Send("EHLO kid.test\r\n");
  ASSERT_NE(talk->Reply().find("DSN"), std::string::npos);
  talk->Send("MAIL FROM:<kid@home.test>\r\n");
  talk->Reply();
  talk->Send("RCPT TO:<stranger@x.test> ORCPT=rfc822;friend@x.test\r\n");
  const std::string reply = talk->Reply();
  EXPECT_NE(reply.find(Trimmed(std::string(kSmtpRecipientRefusal))), std::string::npos) << reply;
  talk->Send("DATA\r\n");
  if (talk->Reply().rfind("354", 0) == 0) {
    talk->Send("Subject: orcpt\r\n\r\nunchecked\r\n.\r\n");
    talk->Reply();
  }
  talk->Send("QUIT\r\n");
  talk->Rest();
  EXPECT_EQ(m_lists.Asked(), std::vector<std::string>{"TO:<stranger@x.test>"});
  EXPECT_TRUE(Servers().Delivered("stranger").empty());
}

TEST_F(MailClientListsTest, TheSenderIsTakenFromTheHeaderSectionByItsAddressAlone) {
  // Message 3's From field is folded and a friend's From line is in its
  // body; message 4's display name is the friend's address.
  for (const std::size_t n : {3u, 4u}) {
    KeepRecords(true);
    const RunResult got = RunShell(0, "curl -s -u kid:kidpw " + Pop3Url("/" + std::to_string(n)));
    ExpectNotice(got.output, "spammer@x.test", "message " + std::to_string(n));
  }
  KeepRecords(true);
  EXPECT_EQ(RunShell(0, "curl -s -u kid:kidpw " + Pop3Url("/1")).output, WithCrLf(Mailbox()[0].file));
  EXPECT_EQ(m_lists.Asked(), (std::vector<std::string>{"From: <spammer@x.test>", "From: <spammer@x.test>",
                                                       "From: <friend@x.test>"}));
}

// ---- the whole road ------------------------------------------------------------------

class CoreMailTest : public CoreTrafficTest {
 protected:
  void SetUp() override {
    const std::string why = SkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(StartFailure(), "");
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
  EXPECT_EQ(Curl(m_at.uid, "/usr/bin/curl", Url(m_at, "/ok.html")).exitCode, 0);

  const std::string origin = platform::netfilter::testing::kOriginIpv4;
  const std::string pop3 = "pop3://" + origin + ":" + std::to_string(kPop3Port);
  const RunResult approved = RunAs(m_at.uid, {"/usr/bin/curl", "-s", "-u", "kid:kidpw", pop3 + "/1"}, Environment());
  EXPECT_EQ(approved.output, WithCrLf(Mailbox()[0].file)) << Questions();
  const RunResult stranger = RunAs(m_at.uid, {"/usr/bin/curl", "-s", "-u", "kid:kidpw", pop3 + "/2"}, Environment());
  ExpectNotice(stranger.output, "spammer@x.test", "the user's curl");
  const RunResult refused =
      RunAs(m_at.uid, {"/bin/sh", "-c", "curl -v -u alice:alicepw " + pop3 + "/ 2>&1"}, Environment());
  EXPECT_NE(refused.output.find("< " + Trimmed(std::string(kPop3AccountBlocked))), std::string::npos)
      << refused.output;

  const RunResult blocked = RunAs(
      m_at.uid,
      {"/bin/sh", "-c",
       "swaks --pipeline --server " + origin + ":" + std::to_string(kSmtpPort) +
           " --from kid@home.test --to stranger@x.test 2>&1"},
      Environment());
  EXPECT_NE(blocked.output.find(Trimmed(std::string(kSmtpRecipientRefusal))), std::string::npos) << blocked.output;

  const std::string questions = Questions();
  for (const char* asked : {"EM:?,", "EM:ACC,kid", "EM:MSG,i,From: <friend@x.test>",
                            "EM:MSG,i,From: <spammer@x.test>", "EM:ACC,alice", "EM:ACC,kid@home.test",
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


// ---- provider mode -------------------------------------------------------------------

// In provider mode the core gives the member a proxy of her own as soon as
// her filter is made, publishes its ports for the socket filter in her
// programs, and takes connections only from her processes, each naming its
// server first.
class CoreProviderMailTest : public CoreMailTest {
 protected:
  static void SetProviderMode(bool on) { ASSERT_TRUE(testkit::SetProviderMode(on)); }
  void SetUp() override {
    if (!SkipReason().empty()) GTEST_SKIP() << SkipReason();
    ASSERT_EQ(StartFailure(), "");
    SetProviderMode(true);
    CoreMailTest::SetUp();
  }
  void TearDown() override {
    CoreMailTest::TearDown();
    SetProviderMode(false);
  }
  static DWORD PublishedPort(const wchar_t* key) {
    return core::service::ReadRegistryDWORD(key, platform::text::Utf8ToWide(kUserName), 0);
  }
};

TEST_F(CoreProviderMailTest, TheMembersProxyIsPublishedAndRelaysOnlyHerOwnConnections) {
  using core::service::mail::kPop3PortsKey;
  using core::service::mail::kSmtpPortsKey;
  // Her filter was made at the core's start, from her logon.
  testkit::WaitUntil([&] { return PublishedPort(kPop3PortsKey) != 0; });
  const DWORD pop3 = PublishedPort(kPop3PortsKey);
  ASSERT_NE(pop3, 0u) << "her proxy's ports were never published";
  EXPECT_NE(PublishedPort(kSmtpPortsKey), 0u);
  EXPECT_LT(pop3, 1024u) << "a port no member can take";

  // Her program, naming the server first, is greeted by Dovecot through it.
  const std::string origin = platform::netfilter::testing::kOriginIpv4;
  const std::string script = "import socket; s = socket.create_connection(('127.0.0.1', " + std::to_string(pop3) +
                             "), timeout=20); s.sendall(b'" + origin + "'); print(s.recv(200).decode())";
  const RunResult hers = RunAs(m_at.uid, {"/usr/bin/python3", "-c", script}, Environment());
  EXPECT_EQ(hers.output.rfind("+OK", 0), 0u) << hers.output;

  // Root's process (this test) is not hers: closed without a greeting.
  platform::tcp::TcpStream other = platform::tcp::TcpStream::Connect("127.0.0.1", static_cast<std::uint16_t>(pop3));
  ASSERT_TRUE(other.Valid());
  ASSERT_TRUE(other.SendAll(origin));
  char byte;
  EXPECT_LE(other.Receive(&byte, 1), 0);

  // The core's stop takes the ports back.
  core::service::StopCore();
  m_started = false;
  EXPECT_EQ(PublishedPort(kPop3PortsKey), 0u);
  EXPECT_EQ(PublishedPort(kSmtpPortsKey), 0u);
}

// Provider mode switched off and on again while the core runs (the
// diagnostics tool's -removelsp and -installlsp): her proxy closes and its
// ports are taken back, then it opens and is published again, without a
// restart of the core.
TEST_F(CoreProviderMailTest, TheSwitchClosesAndOpensHerProxyWhileTheCoreRuns) {
  using core::service::mail::kPop3PortsKey;
  using core::service::mail::kSmtpPortsKey;
  auto published = [] { return PublishedPort(kPop3PortsKey) != 0 && PublishedPort(kSmtpPortsKey) != 0; };
  ASSERT_TRUE(testkit::WaitUntil(published)) << "her proxy's ports were never published";
  SetProviderMode(false);
  EXPECT_TRUE(testkit::WaitUntil([] { return PublishedPort(kPop3PortsKey) == 0 && PublishedPort(kSmtpPortsKey) == 0; }));
  SetProviderMode(true);
  EXPECT_TRUE(testkit::WaitUntil(published));
}

// The errno of binding 127.0.0.1:`port` as `uid` (0: it worked), in a child
// that makes system calls only.
int BindAs(std::uint32_t uid, std::uint16_t port) {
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

TEST_F(CoreMailTest, NoUserTakesTheProxysPortsAndMailIsResetWhenItCannotListen) {
  using namespace core::service::mail;
  // The user cannot take a port the proxy may listen on.
  std::vector<std::uint16_t> ports;
  for (std::uint32_t port = kFirstPop3Port; port <= kLastSmtpPort; ++port) ports.push_back(static_cast<std::uint16_t>(port));
  std::size_t taken = 0;
  for (const std::uint16_t port : ports) taken += BindAs(m_at.uid, port) == 0 ? 1 : 0;
  EXPECT_EQ(taken, 0u);

  // Something else holds them all: the proxy cannot listen, and the user's
  // mail must be reset, never sent on unfiltered.
  std::vector<std::unique_ptr<platform::tcp::TcpListener>> held;
  for (const std::uint16_t port : ports) {
    held.push_back(std::make_unique<platform::tcp::TcpListener>());
    held.back()->Listen(port, 5);
  }
  EXPECT_EQ(Curl(m_at.uid, "/usr/bin/curl", Url(m_at, "/ok.html")).exitCode, 0);
  const std::size_t loginsBefore = CountOf(Servers().DovecotLog(), "Login: user=<kid>");
  const std::size_t deliveredBefore = Servers().Delivered("friend").size();
  const std::string origin = platform::netfilter::testing::kOriginIpv4;
  const std::string pop3 = "pop3://" + origin + ":" + std::to_string(kPop3Port);
  const RunResult retrieved =
      RunAs(m_at.uid, {"/usr/bin/curl", "-s", "--max-time", "20", "-u", "kid:kidpw", pop3 + "/1"}, Environment());
  EXPECT_NE(retrieved.exitCode, 0);
  EXPECT_EQ(retrieved.output.find("Hello kid."), std::string::npos) << retrieved.output;
  const RunResult sent = RunAs(
      m_at.uid,
      {"/bin/sh", "-c",
       "swaks --timeout 20 --server " + origin + ":" + std::to_string(kSmtpPort) +
           " --from kid@home.test --to friend@x.test 2>&1"},
      Environment());
  EXPECT_NE(sent.exitCode, 0) << sent.output;
  EXPECT_EQ(CountOf(Servers().DovecotLog(), "Login: user=<kid>"), loginsBefore) << Servers().DovecotLog();
  EXPECT_EQ(Servers().Delivered("friend").size(), deliveredBefore);
}

}  // namespace
