#include "platform/shell/shell_open.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace platform::shell {
namespace {
namespace fs = std::filesystem;

// Installs a stand-in opener script for one test and restores the default.
class ShellOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = testkit::MakeTempDir("shell"); }
  void TearDown() override { SetOpenerForTesting({}); }

  void UseOpener(const std::string& body) {
    fs::path script = m_dir / "opener";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    SetOpenerForTesting(script.string());
  }

  // Polls for a file the opener writes; the opener runs detached from us.
  static std::string WaitForFile(const fs::path& file) {
    testkit::WaitUntil([&] { return fs::exists(file); });
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path m_dir;
};

TEST_F(ShellOpenTest, PassesTargetAsOneArgumentWithoutShell) {
  UseOpener("printf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/out.tmp\"\n"
            "mv \"$(dirname \"$0\")/out.tmp\" \"$(dirname \"$0\")/out\"");
  const std::wstring target = L"https://example.org/a b?q=1&r=$(touch pwned);`id` \u00e9";
  ASSERT_TRUE(ShellOpen(target));
  EXPECT_EQ(WaitForFile(m_dir / "out"), "1|https://example.org/a b?q=1&r=$(touch pwned);`id` \xC3\xA9");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(ShellOpenTest, RefusesTargetsTheOpenerCouldMisread) {
  UseOpener("touch \"$(dirname \"$0\")/ran\"");
  const std::wstring cases[] = {L"", L"-", L"--help", L"-x file", std::wstring(L"a\0b", 3)};
  for (const auto& target : cases) {
    EXPECT_FALSE(ShellOpen(target)) << "target of length " << target.size();
  }
  // A leading blank is not an option to the opener.
  ASSERT_TRUE(ShellOpen(L" -x"));
  WaitForFile(m_dir / "ran");
  EXPECT_TRUE(fs::exists(m_dir / "ran"));
}

TEST_F(ShellOpenTest, FailsWhenOpenerCannotStart) {
  SetOpenerForTesting((m_dir / "missing-opener").string());
  EXPECT_FALSE(ShellOpen(L"https://example.org/"));
}

TEST_F(ShellOpenTest, ReturnsWhileOpenerStillRuns) {
  // The opener records its pid and then keeps running until killed.
  UseOpener("echo $$ > \"$(dirname \"$0\")/pid.tmp\"; mv \"$(dirname \"$0\")/pid.tmp\" "
            "\"$(dirname \"$0\")/pid\"; exec sleep 600");
  ASSERT_TRUE(ShellOpen(L"file.txt"));
  std::string pidText = WaitForFile(m_dir / "pid");
  ASSERT_FALSE(pidText.empty());
  pid_t pid = std::stoi(pidText);
  EXPECT_EQ(kill(pid, 0), 0) << "opener should still be running";
  kill(pid, SIGKILL);
}

}  // namespace
}  // namespace platform::shell
