#include "platform/process/malloc_arenas.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>


namespace platform::process {
namespace {

TEST(MallocTunablesTest, TheThreadCacheGoesOffBesideWhatTheCallerSet) {
  struct Case {
    const char* current;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {nullptr, "glibc.malloc.tcache_count=0"},
      {"", "glibc.malloc.tcache_count=0"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"},
      // A name that only begins like the setting is another setting.
      {"glibc.malloc.tcache_count_x=1", "glibc.malloc.tcache_count_x=1:glibc.malloc.tcache_count=0"},
      {"glibc.malloc.tcache_max=64", "glibc.malloc.tcache_max=64:glibc.malloc.tcache_count=0"},
      // The caller's own choice of the thread cache stands.
      {"glibc.malloc.tcache_count=7", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=3", std::nullopt},
      {"glibc.malloc.tcache_count", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current == nullptr ? "(unset)" : c.current);
    EXPECT_EQ(TunablesWithoutThreadCache(c.current), c.want);
  }
}

std::string ReadComm() {
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  return comm;
}

// Run by the test below as the program's second run: says which
// GLIBC_TUNABLES the run started with and which its children would get.
TEST(MallocTunablesTest, DISABLED_SecondRun) {
  const char* report = std::getenv("KS_TEST_TUNABLES_REPORT");
  ASSERT_NE(report, nullptr);
  const char* given = std::getenv("GLIBC_TUNABLES");
  const std::string started = given == nullptr ? "(unset)" : given;
  char self[] = "unused";
  char* argv[] = {self, nullptr};
  platform::process::RunWithoutMallocThreadCache(argv);
  const char* now = std::getenv("GLIBC_TUNABLES");
  std::ofstream(report) << started << "\n" << (now == nullptr ? "(unset)" : now) << "\n"
                        << (std::getenv("KS_SAVED_GLIBC_TUNABLES") == nullptr ? "clean" : "marker left") << "\n"
                        << ReadComm() << "\n";
}

TEST(MallocTunablesTest, RunsOnceMoreWithTheCacheOffAndHandsOnWhatItGot) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  struct Case {
    const char* given;
    const char* started;
    const char* handed_on;
  };
  const Case cases[] = {
      {nullptr, "glibc.malloc.tcache_count=0", "(unset)"},
      {"glibc.malloc.arena_max=4", "glibc.malloc.arena_max=4:glibc.malloc.tcache_count=0", "glibc.malloc.arena_max=4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given == nullptr ? "(unset)" : c.given);
    const std::string report = ::testing::TempDir() + "/tunables_report";
    std::remove(report.c_str());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("KS_TEST_TUNABLES_REPORT", report.c_str(), 1);
      if (c.given == nullptr) {
        unsetenv("GLIBC_TUNABLES");
      } else {
        setenv("GLIBC_TUNABLES", c.given, 1);
      }
      char filter[] = "--gtest_filter=MallocTunablesTest.DISABLED_SecondRun";
      char disabled[] = "--gtest_also_run_disabled_tests";
      char* argv[] = {self, filter, disabled, nullptr};
      platform::process::RunWithoutMallocThreadCache(argv);
      _exit(3);  // not run again
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(report);
    std::string started, handed_on, marker, comm;
    std::getline(in, started);
    std::getline(in, handed_on);
    std::getline(in, marker);
    std::getline(in, comm);
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(handed_on, c.handed_on);
    EXPECT_EQ(marker, "clean");
    // The process keeps its name (what ps, pgrep and the journal show).
    EXPECT_EQ(comm, ReadComm());
  }
}

}  // namespace
}  // namespace platform::process
