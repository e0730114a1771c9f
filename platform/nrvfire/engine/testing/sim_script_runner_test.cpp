#include "platform/nrvfire/engine/testing/sim_script_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace platform::nrvfire {
namespace {

std::vector<std::string> RunScript(std::string_view script, bool* ok = nullptr) {
  std::vector<SimCommand> commands;
  std::string error;
  EXPECT_TRUE(ParseSimScript(script, &commands, &error)) << error;
  std::vector<std::string> out;
  SimRunOptions options;
  options.decisionWait = std::chrono::milliseconds(50);
  const bool ran = RunSimScript(commands, options, [&](const std::string& line) { out.push_back(line); });
  if (ok != nullptr) *ok = ran;
  return out;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SimScriptRunner, RunsTheDeniedPageFixtureWithEveryExpectationHolding) {
  std::ifstream in(std::string(KS_NRVFIRE_TESTDATA) + "/denied_page.fwsim", std::ios::binary);
  const std::string script{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(script.empty());
  bool ok = false;
  const auto lines = RunScript(script, &ok);
  EXPECT_TRUE(ok) << lines.back();
  EXPECT_TRUE(Has(lines, "call conn=1 InspectInbound len=43"));
  EXPECT_TRUE(Has(lines, "apply conn=1 dir=in absorb len=43"));
  EXPECT_TRUE(Has(lines, "match conn=2 none"));
  EXPECT_TRUE(Has(lines, "sim conn=2 deliver dir=out len=12 data=\"update check\""));
}

TEST(SimScriptRunner, ReportsTheFirstLineItCannotCarryOut) {
  struct Case {
    const char* script;
    const char* error;
  };
  for (const Case& c : {
           Case{"send 1 x", "error line 1: no connection 1"},
           Case{"connect 1 remote=1.2.3.4:80\nexpect 1 decision=reset",
                "error line 2: expected decision=reset, got connect"},
           Case{"connect 1 remote=1.2.3.4", "error line 1: endpoint without a port"},
           Case{"connect 1 remote=1.2.3.400:80", "error line 1: bad address \"400\""},
           Case{"rule r jump", "error line 1: unknown action \"jump\""},
           Case{"answer inbound complete=hold", "error line 1: complete is before, none or never"},
           Case{"start\nrule r allow", "error line 2: rules go before start"},
           Case{"frobnicate", "error line 1: unknown command \"frobnicate\""},
           Case{"rule r allow color=red\nstart", "error line 2: line 1: unknown condition \"color\""},
       }) {
    bool ok = true;
    const auto lines = RunScript(c.script, &ok);
    EXPECT_FALSE(ok) << c.script;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.error) << c.script;
  }
}

TEST(SimScriptRunner, AnUnansweredDecisionResetsAfterTheBound) {
  bool ok = false;
  const auto lines = RunScript(
      "answer outbound action=allow complete=never\n"
      "connect 7 pid=1 remote=10.0.0.1:80\n"
      "send 7 hello\n"
      "expect 7 reset=yes to-remote=\"\"\n",
      &ok);
  EXPECT_TRUE(ok) << lines.back();
  EXPECT_TRUE(Has(lines, "timeout conn=1 dir=out"));
  EXPECT_TRUE(Has(lines, "sim conn=1 reset"));
}

}  // namespace
}  // namespace platform::nrvfire
