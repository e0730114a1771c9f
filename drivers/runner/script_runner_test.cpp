// The runner's scripts give the output kept beside them; script mistakes
// are refused with their line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "drivers/runner/script_runner.h"

namespace driverrunner {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ScriptRunner, ScriptsGiveTheirExpectedOutput) {
  std::filesystem::path folder = std::filesystem::path(KS_RUNNER_SCRIPTS);
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".kds") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream script(entry.path());
    std::ostringstream out;
    EXPECT_EQ(RunScript(script, out), 0) << out.str();
    std::filesystem::path expected = entry.path();
    expected.replace_extension(".expected");
    EXPECT_EQ(out.str(), ReadFile(expected));
  }
  EXPECT_GE(seen, 5);
}

TEST(ScriptRunner, MistakesAreRefusedWithTheirLine) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"scan 00\n", "error: scan before load\nerror: at line 1\n"},
      {"# comment\nfly away\n", "error: cannot read: fly away\nerror: at line 2\n"},
      {"load nosuchdriver\n", "error: no driver named nosuchdriver\nerror: at line 1\n"},
      {"load kvgscan\nscan 0g\n", "error: scan data must be pairs of hex digits, or -\nerror: at line 2\n"},
      {"frame in card0 0x0800 64\n", "error: frame before load\nerror: at line 1\n"},
      {"load netwedge\ncard card0\nframe in card9 0x0800 64\n", "error: no card named card9\nerror: at line 3\n"},
      {"load netwedge\ncard card0\nframe in card0 0x0800 64\n",
       "error: no stack over card0 to take or send frames\nerror: at line 3\n"},
      {"load netwedge\ncard card0\nattach c1 maybe\n", "error: a verdict is pass, drop or hold, not maybe\nerror: at line 3\n"},
      {"modules devices\n", "error: modules before load\nerror: at line 1\n"},
      {"load kvgscan\ndevice \\Device\\Disk0 disk\n", "error: no driver named disk\nerror: at line 2\n"},
      {"load kvgscan\ndriver disk -\ndevice - disk on -\n", "error: on - needs a device made by a line before\nerror: at line 3\n"},
  };
  for (const Case& c : cases) {
    std::istringstream script(c.script);
    std::ostringstream out;
    EXPECT_EQ(RunScript(script, out), 2);
    std::string text = out.str();
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace driverrunner
