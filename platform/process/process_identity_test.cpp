#include "platform/process/process_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process/fake_proc.h"
#include "platform/process/process_credentials.h"
#include "tests/testkit/test_root.h"

namespace platform::process {
namespace {

// The one-pass read gives what the three separate readers give, process by
// process, so a caller handed these facts sees what it would have read.
TEST(ProcessIdentityTest, AgreesWithTheSeparateReaders) {
  FakeProc proc(testkit::MakeTempDir("proc"));
  auto plain = MakeFakeProcess(10, "/usr/bin/wrk", "wrk");
  plain.uid = 60000;
  auto replaced = MakeFakeProcess(11, "/usr/bin/curl (deleted)", "curl");
  auto noLink = MakeFakeProcess(12, "", "kthread");
  auto zombie = MakeFakeProcess(13, "/bin/sh", "sh");
  zombie.state = 'Z';
  auto badStatus = MakeFakeProcess(14, "/bin/cat", "cat");
  for (const auto& p : {plain, replaced, noLink, zombie, badStatus}) proc.Add(p);
  std::filesystem::resize_file(proc.folder() / "14" / "status", 0);

  struct Case {
    std::uint32_t pid;
    bool runs;
    const char* executable;
    std::optional<std::uint32_t> uid;
  };
  const Case cases[] = {
      {10, true, "/usr/bin/wrk", 60000u},
      {11, true, "/usr/bin/curl", 1000u},
      {12, true, "", 1000u},
      {13, false, "", std::nullopt},
      {14, true, "/bin/cat", std::nullopt},
      {15, false, "", std::nullopt},  // no such process
      {0, false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    const auto identity = ReadProcessIdentity(c.pid);
    ASSERT_EQ(identity.has_value(), c.runs);
    EXPECT_EQ(IsProcessAlive(c.pid), c.runs);
    if (!identity) continue;
    EXPECT_EQ(identity->pid, c.pid);
    EXPECT_EQ(identity->executable, c.executable);
    EXPECT_EQ(identity->executable, ExecutablePath(c.pid));
    EXPECT_EQ(identity->uid, c.uid);
    const auto credentials = ReadProcessCredentials(c.pid);
    EXPECT_EQ(identity->uid.has_value(), credentials.has_value());
    if (credentials) {
      EXPECT_EQ(*identity->uid, credentials->uid);
    }
  }
}

TEST(ProcessIdentityTest, ReadsThisProcess) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto identity = ReadProcessIdentity(pid);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->executable, ExecutablePath(pid));
  EXPECT_FALSE(identity->executable.empty());
  EXPECT_EQ(identity->uid, static_cast<std::uint32_t>(::geteuid()));
}

}  // namespace
}  // namespace platform::process
