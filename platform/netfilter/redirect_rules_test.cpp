#include "platform/netfilter/redirect_rules.h"

#include <gtest/gtest.h>

namespace platform::netfilter {
namespace {

RedirectRules Valid() {
  RedirectRules rules;
  rules.relay_port = 40000;
  return rules;
}

TEST(RedirectRulesTest, RefusesRulesThatWouldCatchTheWrongTraffic) {
  struct Case {
    const char* name;
    void (*change)(RedirectRules&);
    const char* error_part;  // "" for valid
  };
  const Case cases[] = {
      {"valid", [](RedirectRules&) {}, ""},
      {"listed ordinary uids", [](RedirectRules& r) { r.uids = {1000, 60000, 1000}; }, ""},
      {"root", [](RedirectRules& r) { r.uids = {1000, 0}; }, "uid 0 "},
      {"system account", [](RedirectRules& r) { r.uids = {999}; }, "uid 999 "},
      {"above the range (nobody)", [](RedirectRules& r) { r.uids = {65534}; }, "uid 65534 "},
      {"range reaching root", [](RedirectRules& r) { r.ordinary_users = {0, 60000}; }, "range"},
      {"empty range", [](RedirectRules& r) { r.ordinary_users = {2000, 1000}; }, "range"},
      {"no port", [](RedirectRules& r) { r.relay_port = 0; }, "port"},
      {"no mark", [](RedirectRules& r) { r.bypass_mark = 0; }, "mark"},
      {"table name with syntax", [](RedirectRules& r) { r.table_name = "k; flush ruleset"; }, "table name"},
      {"empty table name", [](RedirectRules& r) { r.table_name = ""; }, "table name"},
      {"long table name", [](RedirectRules& r) { r.table_name = std::string(33, 'a'); }, "table name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedirectRules rules = Valid();
    c.change(rules);
    const std::string error = ValidateRedirectRules(rules);
    if (*c.error_part == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
}

TEST(RedirectRulesTest, ScriptReplacesTableAndLetsRelayTrafficPass) {
  RedirectRules rules = Valid();
  rules.uids = {1005, 1001, 1005};
  rules.bypass_mark = 0x4b53;
  const std::string script = BuildRedirectScript(rules, /*owned=*/true);
  const std::string expected =
      "add table inet kinshield\n"
      "delete table inet kinshield\n"
      "table inet kinshield {\n"
      "  flags owner\n"
      "  chain output {\n"
      "    type nat hook output priority -100; policy accept;\n"
      "    meta mark 0x4b53 return\n"
      "    meta l4proto != tcp return\n"
      "    ip daddr 127.0.0.0/8 return\n"
      "    ip6 daddr ::1 return\n"
      "    meta skuid { 1001, 1005 } meta nfproto ipv4 meta l4proto tcp redirect to :40000\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(script, expected);
}

TEST(RedirectRulesTest, ScriptVariants) {
  RedirectRules rules = Valid();
  rules.ordinary_users = {1500, 2500};
  rules.redirect_ipv6 = true;

  const std::string plain = BuildRedirectScript(rules, /*owned=*/false);
  EXPECT_EQ(plain.find("flags owner"), std::string::npos);
  EXPECT_NE(plain.find("meta skuid 1500-2500 meta nfproto ipv4 meta l4proto tcp redirect to :40000\n"),
            std::string::npos);
  EXPECT_NE(plain.find("meta skuid 1500-2500 meta nfproto ipv6 meta l4proto tcp redirect to :40000\n"),
            std::string::npos);

  // The kernel only lets a table's owner touch it with the same flags.
  const std::string again = BuildRedirectScript(rules, true, /*replacing_owned=*/true);
  EXPECT_EQ(again.rfind("add table inet kinshield { flags owner; }\n", 0), 0u);

  EXPECT_EQ(BuildRemoveScript("kinshield"), "add table inet kinshield\ndelete table inet kinshield\n");
  EXPECT_EQ(BuildRemoveScript("kinshield", /*owned=*/true), "delete table inet kinshield\n");
}

}  // namespace
}  // namespace platform::netfilter
