#include "sockfilter/core/connect_decision.h"

#include "sockfilter/core/testing/fake_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sockfilter {
namespace {

using testing::FakeClient;

ProcessFacts Curl() {
  ProcessFacts facts;
  facts.uidKnown = true;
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
      {"a client out of reach lets nothing through", false, {R::Answered, L"AB:N"}, ConnectVerdict::Refuse, 0},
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

// One question of a connect that goes unanswered costs the program one
// wait: nothing more is asked for that connect, and it is refused.
TEST(ConnectDecisionTest, AClientThatLeavesAQuestionUnansweredIsWaitedForOnce) {
  using R = RequestResult;
  struct Case {
    const char* what;
    Destination destination;
    std::wstring silentOn;  // the first question the client leaves unanswered
    std::size_t questions;
  };
  const std::vector<Case> cases = {
      {"the report", kWeb, L"AR:", 1},
      {"the block question", kWeb, L"AB:", 2},
      {"the mail question", Destination::Ipv4(192, 0, 2, 7, 110), L"EM:", 3},
      {"the encrypted search question", kTls, L"PX:", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient client;
    client.script = [&](std::wstring_view text) -> std::optional<FakeClient::Answer> {
      if (text.starts_with(c.silentOn)) return FakeClient::Answer{R::NoReply, L""};
      if (text.starts_with(L"AB:")) return FakeClient::Answer{R::Answered, L"AB:N"};
      if (text.starts_with(L"EM:")) return FakeClient::Answer{R::Answered, L"EM:Y"};
      return std::nullopt;
    };
    MailRoute mail;
    mail.emailPrograms = [] { return std::vector<std::wstring>{L"curl"}; };
    mail.proxyPorts = [] { return MailProxyPorts{221, 281}; };
    ConnectionControl control(client, Curl(), mail);
    EXPECT_EQ(control.OnSocketConnect(c.destination, false).verdict, ConnectVerdict::Refuse);
    EXPECT_EQ(client.asked.size(), c.questions) << ::testing::PrintToString(client.asked);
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
  Destination v6Any = v6Loopback;
  v6Any.address[15] = 0;
  const std::vector<Case> cases = {
      {"the link itself", Destination::Ipv4(127, 0, 0, 1, 4101), true},
      {"IPv4 loopback", Destination::Ipv4(127, 8, 9, 10, 80), false},
      {"IPv6 loopback", v6Loopback, false},
      {"IPv4-mapped loopback", mapped, false},
      {"0.0.0.0, this machine", Destination::Ipv4(0, 0, 0, 0, 80), false},
      {":: , this machine", v6Any, false},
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
      {"unanswered: refused with the rest of the connect's decision", {RequestResult::NoReply, L""},
       ConnectVerdict::Refuse, {}},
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

// A suite's program that reaches the decision is not a genuine one (those
// are exempt before): its name spares it the report alone, never the
// question.
TEST(ConnectDecisionTest, TheSuitesNamesSpareNoProgramTheQuestion) {
  struct Case {
    const char* what;
    std::string path;
    bool rootOwned;
    std::size_t questions;
  };
  const std::vector<Case> cases = {
      {"the installed client, run by the member", "/opt/kinshield/ksd", true, 1},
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
    EXPECT_EQ(control.OnSocketConnect(kWeb, false).verdict, ConnectVerdict::Refuse);
    EXPECT_EQ(client.asked.size(), c.questions);
    EXPECT_TRUE(client.asked.back().starts_with(L"AB:80,"));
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

// `v4` at its IPv4-mapped IPv6 address.
Destination Mapped(const Destination& v4) {
  Destination mapped;
  mapped.family = Destination::Family::Ipv6;
  mapped.address[10] = mapped.address[11] = 0xFF;
  std::copy(v4.address.begin(), v4.address.begin() + 4, mapped.address.begin() + 12);
  mapped.port = v4.port;
  return mapped;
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
      {"an unanswered question refuses it", {R::NoReply, L""}, "thunderbird", false, pop3, published,
       ConnectVerdict::Refuse, 0},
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
      {"POP3 at an IPv4-mapped address", {R::Answered, L"EM:Y"}, "thunderbird", false, Mapped(pop3), published,
       ConnectVerdict::RedirectMail, 221},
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

TEST(ProcessFactsTest, WhoIsFilteredWhoIsNotAndWhoIsNotKnown) {
  using S = ProcessStanding;
  struct Case {
    const char* what;
    ProcessFacts facts;
    ProcessStanding standing;
  };
  auto with = [](auto change) {
    ProcessFacts facts = Curl();
    change(facts);
    return facts;
  };
  const auto genuine = [](const char* name) {
    return [name](ProcessFacts& f) {
      f.fileName = name;
      f.genuine = true;
    };
  };
  const std::vector<Case> cases = {
      {"an ordinary program", Curl(), S::kFiltered},
      {"no user name: refused, never exempt", with([](ProcessFacts& f) { f.userKnown = false; }), S::kUnknown},
      {"root", with([](ProcessFacts& f) { f.uid = 0; }), S::kExempt},
      {"a system account", with([](ProcessFacts& f) { f.uid = 110; }), S::kExempt},
      {"nobody", with([](ProcessFacts& f) { f.uid = 65534; }), S::kExempt},
      {"the first ordinary account", with([](ProcessFacts& f) { f.uid = 1000; }), S::kFiltered},
      {"the last ordinary account", with([](ProcessFacts& f) { f.uid = 60000; }), S::kFiltered},
      {"a system account without a name", with([](ProcessFacts& f) {
         f.uid = 61200;
         f.userKnown = false;
       }),
       S::kExempt},
      {"no machine uid (a member's user namespace), seen as root: refused", with([](ProcessFacts& f) {
         f.uidKnown = false;
         f.uid = 0;
       }),
       S::kUnknown},
      {"no machine uid, the genuine client", with([&](ProcessFacts& f) {
         genuine("ksd")(f);
         f.uidKnown = false;
       }),
       S::kUnknown},
      {"the platform's service account", with([](ProcessFacts& f) { f.userName = "norvanedorvikuser"; }), S::kExempt},
      {"a data service account", with([](ProcessFacts& f) { f.userName = "QBDataServiceUser27"; }), S::kExempt},
      {"the genuine client", with(genuine("ksd")), S::kExempt},
      {"the genuine diagnostics tool", with(genuine("lwdiag")), S::kExempt},
      {"the installed client, run by the member (not genuine)", with([](ProcessFacts& f) { f.fileName = "ksd"; }),
       S::kFiltered},
      {"a genuine process of a program the member named ksd", with([&](ProcessFacts& f) {
         genuine("ksd")(f);
         f.rootOwnedProgram = false;
       }),
       S::kFiltered},
      {"names compare exactly", with(genuine("KSD")), S::kFiltered},
      {"the mail proxy is filtered", with(genuine("Pelmora")), S::kFiltered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StandingOf(c.facts), c.standing);
  }
  EXPECT_TRUE(IsSuiteProgramPath("/opt/kinshield/ksd"));
  EXPECT_TRUE(IsSuiteProgramPath("Pelmora"));
  EXPECT_FALSE(IsSuiteProgramPath("/usr/bin/ksdiff"));
  EXPECT_FALSE(IsSuiteProgramPath("/home/kim/myksd"));
}

}  // namespace
}  // namespace sockfilter
