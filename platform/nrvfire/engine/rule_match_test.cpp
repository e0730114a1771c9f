#include "platform/nrvfire/engine/rule_match.h"

#include <gtest/gtest.h>

#include "platform/nrvfire/engine/glob_match.h"
#include "platform/nrvfire/engine/testing/engine_test_support.h"

namespace platform::nrvfire {
namespace {

using namespace NrvFire;
using testing::V4;

TEST(WildcardMatch, FollowsFoldersCaseAndBothSeparators) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* text;
    bool matches;
  };
  const Case cases[] = {
      {L"**\\Windows\\System32\\SVCHOST.EXE", L"C:\\Windows\\System32\\svchost.exe", true},
      {L"**\\Windows\\System32\\SVCHOST.EXE", L"C:\\Windows\\SysWOW64\\svchost.exe", false},
      {L"**/bin/firefox", L"/usr/bin/firefox", true},
      {L"**\\bin\\firefox", L"/usr/bin/firefox", true},
      {L"/usr/*/firefox", L"/usr/bin/firefox", true},
      {L"/usr/*/firefox", L"/usr/lib/x/firefox", false},
      {L"/usr/**/firefox", L"/usr/lib/x/firefox", true},
      {L"/usr/bin/firefox", L"/usr/bin/firefox-esr", false},
      {L"*Norvane*", L"Norvane Security Ltd", true},
      {L"*NORVANE*", L"the norvane signer", true},
      {L"*Norvane*", L"Norvan", false},
      {L"fire?ox", L"firefox", true},
      {L"a?b", L"a/b", false},
      {L"***", L"/any/thing", true},
      {L"*", L"", true},
      {L"", L"", true},
      {L"", L"a", false},
      {L"a", L"", false},
      {L"*.EXE", L"dir\\x.exe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
  }
}

TEST(AddressInPrefix, ComparesTheLeadingBitsOfOneVersion) {
  FW_ADDRESS v6;
  v6.ipVersion = FW_IP_VERSION_6;
  v6.bytes[0] = 0x20;
  v6.bytes[1] = 0x01;
  FW_ADDRESS v6Other = v6;
  v6Other.bytes[15] = 1;
  struct Case {
    FW_ADDRESS address;
    FW_ADDRESS network;
    std::uint8_t prefix;
    bool inside;
  };
  const Case cases[] = {
      {V4(10, 1, 2, 3), V4(10, 0, 0, 0), 8, true},
      {V4(11, 1, 2, 3), V4(10, 0, 0, 0), 8, false},
      {V4(192, 168, 1, 130), V4(192, 168, 1, 128), 25, true},
      {V4(192, 168, 1, 127), V4(192, 168, 1, 128), 25, false},
      {V4(1, 2, 3, 4), V4(9, 9, 9, 9), 0, true},
      {V4(9, 9, 9, 9), V4(9, 9, 9, 9), 32, true},
      {v6Other, v6, 64, true},
      {v6Other, v6, 128, false},
      {V4(32, 1, 0, 0), v6, 16, false},
      {FW_ADDRESS{}, FW_ADDRESS{}, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressInPrefix(c.address, c.network, c.prefix), c.inside)
        << EndpointText(c.address, 0) << " in " << EndpointText(c.network, 0) << "/" << int(c.prefix);
  }
}

FlowFacts Browser() {
  FlowFacts facts;
  facts.direction = FW_DIRECTION_OUTBOUND;
  facts.localPort = 40000;
  facts.remotePort = 443;
  facts.remoteAddress = V4(93, 184, 216, 34);
  facts.hasProcess = true;
  facts.imagePath = L"/usr/lib/firefox/firefox";
  facts.userSid = L"S-1-22-1-1000";
  return facts;
}

TEST(RuleMatches, AlternativesOfAKindOrExclusionsAndKindsAnd) {
  auto text = [](std::vector<TextCondition> conditions) { return conditions; };
  struct Case {
    const char* name;
    Rule rule;
    bool matches;
  };
  Rule none;
  Rule app;
  app.applications = text({{L"**/firefox", false}});
  Rule appElsewhere;
  appElsewhere.applications = text({{L"/usr/bin/*", false}, {L"**/chrome", false}});
  Rule appEither;
  appEither.applications = text({{L"/usr/bin/*", false}, {L"**/firefox", false}});
  Rule appExcluded;
  appExcluded.applications = text({{L"**/firefox", true}});
  Rule system;
  system.applications = text({{L"SYSTEM", false}});
  Rule user;
  user.userSids = text({{L"s-1-22-1-1000", false}});
  Rule otherUser;
  otherUser.userSids = text({{L"S-1-5-18", false}, {L"S-1-5-19", false}});
  Rule tcpNotTunnel;
  tcpNotTunnel.protocols = {{FW_PROTOCOL_IPV6_ENCAPSULATION, true}, {FW_PROTOCOL_TCP, false}};
  Rule bothWays;
  bothWays.directions = {{FW_DIRECTION_OUTBOUND, false}, {FW_DIRECTION_INBOUND, false}};
  Rule inboundOnly;
  inboundOnly.directions = {{FW_DIRECTION_INBOUND, false}};
  Rule remote443;
  remote443.ports = {{FW_PORT_REMOTE, 443, false}};
  Rule local443;
  local443.ports = {{FW_PORT_LOCAL, 443, false}};
  Rule notWeb;
  notWeb.ports = {{FW_PORT_REMOTE, 80, true}, {FW_PORT_REMOTE, 443, true}};
  Rule network;
  network.addresses = {{V4(93, 184, 0, 0), 16, false}};
  Rule appAndPort;
  appAndPort.applications = text({{L"**/firefox", false}});
  appAndPort.ports = {{FW_PORT_REMOTE, 80, false}};

  const Case cases[] = {
      {"no conditions", none, true},
      {"application", app, true},
      {"application, neither alternative", appElsewhere, false},
      {"application, one alternative", appEither, true},
      {"application excluded", appExcluded, false},
      {"SYSTEM is no process", system, false},
      {"user, case aside", user, true},
      {"system users", otherUser, false},
      {"TCP but not a tunnel", tcpNotTunnel, true},
      {"both directions", bothWays, true},
      {"inbound only", inboundOnly, false},
      {"remote port", remote443, true},
      {"local port is its own kind", local443, false},
      {"web ports excluded", notWeb, false},
      {"address within prefix", network, true},
      {"kinds combine with AND", appAndPort, false},
  };
  for (const Case& c : cases) {
    FlowFacts facts = Browser();
    EXPECT_EQ(RuleMatches(c.rule, facts), c.matches) << c.name;
  }
}

TEST(RuleMatches, UnknownFactsFailAlternativesAndPassExclusions) {
  FlowFacts kernel;
  kernel.remotePort = 445;
  Rule system;
  system.applications = {{L"SYSTEM", false}};
  EXPECT_TRUE(RuleMatches(system, kernel));
  Rule user;
  user.userSids = {{L"S-1-22-1-1000", false}};
  EXPECT_FALSE(RuleMatches(user, kernel));
  user.userSids[0].exclude = true;
  EXPECT_TRUE(RuleMatches(user, kernel));
  Rule app;
  app.applications = {{L"**", false}};
  EXPECT_FALSE(RuleMatches(app, kernel));
}

TEST(RuleMatches, SignerIsAskedOnlyWhenEverythingElseHoldsAndOnlyOnce) {
  // The maker's rule: every program not signed by the maker or an ignored
  // signer.
  Rule rule;
  rule.ports = {{FW_PORT_REMOTE, 443, false}};
  rule.signers = {{L"*Norvane*", true}, {L"*Acme*", true}};
  struct Case {
    const wchar_t* signer;
    bool matches;
  };
  for (const Case& c : {Case{L"", true}, Case{L"Norvane Security", false}, Case{L"Acme Browsers Inc", false},
                        Case{L"Someone Else", true}}) {
    FlowFacts facts = Browser();
    int asked = 0;
    facts.SetSignerSource([&] {
      ++asked;
      return std::wstring(c.signer);
    });
    EXPECT_EQ(RuleMatches(rule, facts), c.matches) << c.signer;
    EXPECT_EQ(RuleMatches(rule, facts), c.matches) << c.signer;
    EXPECT_EQ(asked, 1);
  }
  FlowFacts elsewhere = Browser();
  elsewhere.remotePort = 80;
  bool asked = false;
  elsewhere.SetSignerSource([&] {
    asked = true;
    return std::wstring();
  });
  EXPECT_FALSE(RuleMatches(rule, elsewhere));
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace platform::nrvfire
