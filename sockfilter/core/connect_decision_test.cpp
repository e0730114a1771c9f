#include "sockfilter/core/connect_decision.h"

#include "sockfilter/core/testing/fake_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace sockfilter {
namespace {

using testing::FakeClient;

ProcessFacts Curl() {
  ProcessFacts facts;
  facts.userKnown = true;
  facts.uid = 1500;
  facts.userName = "kim";
  facts.path = "/usr/bin/curl";
  facts.fileName = "curl";
  facts.rootOwnedProgram = true;
  return facts;
}

const Destination kWeb = Destination::Ipv4(192, 0, 2, 10, 80);
const Destination kTls = Destination::Ipv4(192, 0, 2, 10, 443);

TEST(ConnectDecisionTest, AsksTheClientAndFollowsItsAnswer) {
  using R = RequestResult;
  struct Case {
    const char* what;
    bool reachable;
    std::pair<R, std::wstring> blockAnswer;
    ConnectVerdict verdict;
    std::size_t questions;
  };
  const std::vector<Case> cases = {
      {"allowed", true, {R::Answered, L"AB:N"}, ConnectVerdict::Pass, 2},
      {"blocked", true, {R::Answered, L"AB:Y"}, ConnectVerdict::Refuse, 2},
      {"lower-case y is no block", true, {R::Answered, L"AB:y"}, ConnectVerdict::Pass, 2},
      {"an empty reply does not block", true, {R::Answered, L""}, ConnectVerdict::Pass, 2},
      {"a short reply does not block", true, {R::Answered, L"AB:"}, ConnectVerdict::Pass, 2},
      {"no reply blocks", true, {R::NoReply, L""}, ConnectVerdict::Refuse, 2},
      {"a failed send blocks", true, {R::SendFailed, L""}, ConnectVerdict::Refuse, 2},
      {"a client out of reach lets it through", false, {R::Answered, L"AB:Y"}, ConnectVerdict::Pass, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient client;
    client.reachable = c.reachable;
    client.answers[L"AB:"] = c.blockAnswer;
    ConnectionControl control(client, Curl());
    EXPECT_EQ(control.OnSocketConnect(kWeb, false).verdict, c.verdict);
    ASSERT_EQ(client.asked.size(), c.questions);
    if (c.questions == 2) {
      EXPECT_EQ(client.asked[0], L"AR:curl\u00FF/usr/bin/curl\u00FF80");
      EXPECT_EQ(client.asked[1], L"AB:80,curl\u00F0curl");
    }
  }
}

TEST(ConnectDecisionTest, LeavesAloneWhatIsNotAsked) {
  struct Case {
    const char* what;
    Destination destination;
    bool linkSocket;
  };
  Destination v6Loopback;
  v6Loopback.family = Destination::Family::Ipv6;
  v6Loopback.address[15] = 1;
  v6Loopback.port = 80;
  Destination mapped = v6Loopback;
  mapped.address[15] = 0;
  mapped.address[10] = mapped.address[11] = 0xFF;
  mapped.address[12] = 127;
  mapped.address[15] = 9;
  const std::vector<Case> cases = {
      {"the link itself", Destination::Ipv4(127, 0, 0, 1, 4101), true},
      {"IPv4 loopback", Destination::Ipv4(127, 8, 9, 10, 80), false},
      {"IPv6 loopback", v6Loopback, false},
      {"IPv4-mapped loopback", mapped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient client;
    client.answers[L"AB:"] = {RequestResult::Answered, L"AB:Y"};
    ConnectionControl control(client, Curl());
    EXPECT_EQ(control.OnSocketConnect(c.destination, c.linkSocket).verdict, ConnectVerdict::Pass);
    EXPECT_TRUE(client.asked.empty());
  }
  // A non-loopback IPv6 destination is asked as IPv4 ones are: the
  // question names the program and port, never the address.
  Destination v6 = v6Loopback;
  v6.address[0] = 0x20;
  v6.address[1] = 0x01;
  v6.address[2] = 0x0d;
  v6.address[3] = 0xb8;
  FakeClient client;
  client.answers[L"AB:"] = {RequestResult::Answered, L"AB:Y"};
  ConnectionControl control(client, Curl());
  EXPECT_EQ(control.OnSocketConnect(v6, false).verdict, ConnectVerdict::Refuse);
}

TEST(ConnectDecisionTest, EncryptedSearchGoesWhereTheClientSays) {
  struct Case {
    const char* what;
    std::pair<RequestResult, std::wstring> answer;
    ConnectVerdict verdict;
    Destination redirect;
  };
  const std::vector<Case> cases = {
      {"redirected with a port", {RequestResult::Answered, L"PX:Y 10.1.2.3:443"}, ConnectVerdict::Redirect,
       Destination::Ipv4(10, 1, 2, 3, 443)},
      {"redirected, the port kept", {RequestResult::Answered, L"PX:Y 10.1.2.3"}, ConnectVerdict::Redirect,
       Destination::Ipv4(10, 1, 2, 3, 443)},
      {"a reply holding its id", {RequestResult::Answered, L"PX:Y 10.1.2.4:8443!77"}, ConnectVerdict::Redirect,
       Destination::Ipv4(10, 1, 2, 4, 8443)},
      {"no", {RequestResult::Answered, L"PX:N"}, ConnectVerdict::Pass, {}},
      {"a bad address", {RequestResult::Answered, L"PX:Y 10.1.2.300"}, ConnectVerdict::Pass, {}},
      {"a bad port", {RequestResult::Answered, L"PX:Y 10.1.2.3:70000"}, ConnectVerdict::Pass, {}},
      {"unanswered", {RequestResult::NoReply, L""}, ConnectVerdict::Pass, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient client;
    client.answers[L"AB:"] = {RequestResult::Answered, L"AB:N"};
    client.answers[L"PX:"] = c.answer;
    ConnectionControl control(client, Curl());
    const ConnectDecision decision = control.OnSocketConnect(kTls, false);
    EXPECT_EQ(decision.verdict, c.verdict);
    if (c.verdict == ConnectVerdict::Redirect) {
      EXPECT_EQ(decision.redirect, c.redirect);
    }
    ASSERT_EQ(client.asked.size(), 3u);
    EXPECT_EQ(client.asked[2], L"PX:checkforsslsearch 192.0.2.10:443");
  }
}

TEST(ConnectDecisionTest, TheSuitesNamesSpareOnlyRootsPrograms) {
  struct Case {
    const char* what;
    std::string path;
    bool rootOwned;
    std::size_t questions;
  };
  const std::vector<Case> cases = {
      {"the mail proxy, installed", "/opt/kinshield/Pelmora", true, 0},
      {"the mail proxy's name on the user's program", "/home/kim/Pelmora", false, 2},
      {"a program the user named ksd", "/home/kim/bin/ksd", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient client;
    client.answers[L"AB:"] = {RequestResult::Answered, L"AB:Y"};
    ProcessFacts facts = Curl();
    facts.path = c.path;
    facts.fileName = c.path.substr(c.path.rfind('/') + 1);
    facts.rootOwnedProgram = c.rootOwned;
    ConnectionControl control(client, facts);
    EXPECT_EQ(control.OnSocketConnect(kWeb, false).verdict,
              c.questions == 0 ? ConnectVerdict::Pass : ConnectVerdict::Refuse);
    EXPECT_EQ(client.asked.size(), c.questions);
  }
}

TEST(ConnectDecisionTest, AMediaPlayerRefusedOnceIsRefusedFromThenOnWithoutAsking) {
  FakeClient client;
  client.answers[L"AB:"] = {RequestResult::Answered, L"AB:Y"};
  ProcessFacts player = Curl();
  player.fileName = player.path = "iTunes";
  ConnectionControl control(client, player);
  EXPECT_EQ(control.OnSocketConnect(kWeb, false).verdict, ConnectVerdict::Refuse);
  EXPECT_TRUE(control.MediaPlayerRefused());
  client.answers[L"AB:"] = {RequestResult::Answered, L"AB:N"};
  client.asked.clear();
  EXPECT_EQ(control.OnSocketConnect(kWeb, false).verdict, ConnectVerdict::Refuse);
  EXPECT_TRUE(client.asked.empty());
}

TEST(ConnectDecisionTest, AMailProgramsMailGoesToTheUsersProxy) {
  using R = RequestResult;
  const MailProxyPorts published{221, 281};
  struct Case {
    const char* what;
    std::pair<R, std::wstring> mailState;  // the answer to "EM:?"
    std::string fileName;
    bool rootOwned;
    Destination destination;
    MailProxyPorts ports;
    ConnectVerdict verdict;
    std::uint16_t proxyPort;
  };
  const Destination pop3 = Destination::Ipv4(192, 0, 2, 7, 110);
  const Destination smtp = Destination::Ipv4(192, 0, 2, 7, 25);
  const std::vector<Case> cases = {
      {"POP3 of a listed program", {R::Answered, L"EM:Y!4~~!"}, "thunderbird", false, pop3, published,
       ConnectVerdict::RedirectMail, 221},
      {"SMTP of a listed program", {R::Answered, L"EM:Y"}, "thunderbird", false, smtp, published,
       ConnectVerdict::RedirectMail, 281},
      {"names compare without case", {R::Answered, L"EM:Y"}, "Thunderbird", false, pop3, published,
       ConnectVerdict::RedirectMail, 221},
      {"an unanswered question leaves it to the list", {R::NoReply, L""}, "thunderbird", false, pop3, published,
       ConnectVerdict::RedirectMail, 221},
      {"mail control off", {R::Answered, L"em:n!12~~!"}, "thunderbird", false, pop3, published,
       ConnectVerdict::Pass, 0},
      {"a program not listed", {R::Answered, L"EM:Y"}, "curl", false, pop3, published, ConnectVerdict::Pass, 0},
      {"submission port 587 is not a mail port here", {R::Answered, L"EM:Y"}, "thunderbird", false,
       Destination::Ipv4(192, 0, 2, 7, 587), published, ConnectVerdict::Pass, 0},
      {"the installed mail proxy", {R::Answered, L"EM:Y"}, "Pelmora", true, pop3, published, ConnectVerdict::Pass, 0},
      {"a user's program named as the mail proxy", {R::Answered, L"EM:Y"}, "Pelmora", false, pop3, published,
       ConnectVerdict::RedirectMail, 221},
      {"no proxy published: refused, not let through", {R::Answered, L"EM:Y"}, "thunderbird", false, pop3, {},
       ConnectVerdict::Refuse, 0},
      {"no SMTP proxy published", {R::Answered, L"EM:Y"}, "thunderbird", false, smtp, {221, 0},
       ConnectVerdict::Refuse, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient client;
    client.answers[L"AB:"] = {R::Answered, L"AB:N"};
    client.answers[L"EM:"] = c.mailState;
    ProcessFacts facts = Curl();
    facts.fileName = c.fileName;
    facts.path = "/usr/bin/" + c.fileName;
    facts.rootOwnedProgram = c.rootOwned;
    MailRoute mail;
    mail.emailPrograms = [] { return std::vector<std::wstring>{L"mutt", L"THUNDERBIRD", L"Pelmora"}; };
    mail.proxyPorts = [&] { return c.ports; };
    ConnectionControl control(client, facts, mail);
    const ConnectDecision decision = control.OnSocketConnect(c.destination, false);
    EXPECT_EQ(decision.verdict, c.verdict);
    if (c.verdict == ConnectVerdict::RedirectMail) {
      EXPECT_EQ(decision.redirect, Destination::Ipv4(127, 0, 0, 1, c.proxyPort));
    }
    const bool mailPort = c.destination.port == 110 || c.destination.port == 25;
    EXPECT_EQ(std::count(client.asked.begin(), client.asked.end(), L"EM:?"), mailPort ? 1 : 0);
  }
}

TEST(ConnectDecisionTest, ABlockedMailProgramIsRefusedBeforeItsMailIsLookedAt) {
  FakeClient client;
  client.answers[L"AB:"] = {RequestResult::Answered, L"AB:Y"};
  client.answers[L"EM:"] = {RequestResult::Answered, L"EM:Y"};
  MailRoute mail;
  mail.emailPrograms = [] { return std::vector<std::wstring>{L"curl"}; };
  mail.proxyPorts = [] { return MailProxyPorts{221, 281}; };
  ConnectionControl control(client, Curl(), mail);
  EXPECT_EQ(control.OnSocketConnect(Destination::Ipv4(192, 0, 2, 7, 110), false).verdict, ConnectVerdict::Refuse);
  EXPECT_EQ(std::count(client.asked.begin(), client.asked.end(), L"EM:?"), 0);
}

TEST(ProcessFactsTest, ExemptProcesses) {
  struct Case {
    const char* what;
    ProcessFacts facts;
    bool exempt;
  };
  auto with = [](auto change) {
    ProcessFacts facts = Curl();
    change(facts);
    return facts;
  };
  const std::vector<Case> cases = {
      {"an ordinary program", Curl(), false},
      {"no user name", with([](ProcessFacts& f) { f.userKnown = false; }), true},
      {"root", with([](ProcessFacts& f) { f.uid = 0; }), true},
      {"the platform's service account", with([](ProcessFacts& f) { f.userName = "norvanedorvikuser"; }), true},
      {"a data service account", with([](ProcessFacts& f) { f.userName = "QBDataServiceUser27"; }), true},
      {"the client, root's", with([](ProcessFacts& f) { f.fileName = "ksd"; }), true},
      {"the diagnostics tool, root's", with([](ProcessFacts& f) { f.fileName = "lwdiag"; }), true},
      {"a program the user named ksd", with([](ProcessFacts& f) {
         f.fileName = "ksd";
         f.rootOwnedProgram = false;
       }),
       false},
      {"names compare exactly", with([](ProcessFacts& f) { f.fileName = "KSD"; }), false},
      {"the mail proxy is filtered", with([](ProcessFacts& f) { f.fileName = "Pelmora"; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsExemptProcess(c.facts), c.exempt);
  }
  EXPECT_TRUE(IsSuiteProgramPath("/opt/kinshield/ksd"));
  EXPECT_TRUE(IsSuiteProgramPath("Pelmora"));
  EXPECT_FALSE(IsSuiteProgramPath("/usr/bin/ksdiff"));
  EXPECT_FALSE(IsSuiteProgramPath("/home/kim/myksd"));
}

}  // namespace
}  // namespace sockfilter
