#include "platform/testhooks/test_hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/testkit/test_hooks_file.h"
#include "tests/testkit/test_root.h"

namespace platform::testhooks {
namespace {

namespace fs = std::filesystem;

TEST(TestHooksTest, ParsesNameValueLines) {
  const auto hooks = ParseTestHooks(
      "# comment\n"
      "FirewallJournal = /var/log/j.log\r\n"
      "\n"
      "ServiceConnectTo=a:443:127.0.0.1:9;b:443:127.0.0.1:10\n"
      "no equals sign\n"
      "=no name\n"
      "FirewallJournal=second\n"
      "Empty=");
  EXPECT_EQ(hooks.size(), 3u);
  EXPECT_EQ(hooks.at("FirewallJournal"), "/var/log/j.log");
  EXPECT_EQ(hooks.at("ServiceConnectTo"), "a:443:127.0.0.1:9;b:443:127.0.0.1:10");
  EXPECT_EQ(hooks.at("Empty"), "");
}

// A hooks file that anyone but root could have written is no hook at all:
// otherwise a user would take itself out of filtering with one line.
TEST(TestHooksTest, OnlyAFileRootAloneCanChangeCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the hooks file";
  testkit::SetTestHook(kFirewallFilteredUids, "1000");
  ASSERT_EQ(TestHook(kFirewallFilteredUids), std::optional<std::string>("1000"));

  const fs::path file = TestHooksFile();
  const fs::path folder = file.parent_path();
  struct Case {
    const char* what;
    uid_t fileOwner;
    mode_t fileMode;
    mode_t folderMode;
    bool counts;
  } const cases[] = {
      {"root's, 0644", 0, 0644, 0755, true},
      {"written by others", 0, 0666, 0755, false},
      {"written by the group", 0, 0664, 0755, false},
      {"another user's", 65534, 0644, 0755, false},
      {"in a folder others write", 0, 0644, 0777, false},
      {"in a sticky folder others write", 0, 0644, 01777, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chown(file.c_str(), c.fileOwner, 0), 0);
    ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    EXPECT_EQ(TestHook(kFirewallFilteredUids).has_value(), c.counts);
  }
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);

  // A link in the file's place to a file of a user's.
  const fs::path users = testkit::TestRoot() / "users-hooks";
  {
    std::ofstream out(users);
    out << "FirewallFilteredUids=0\n";
  }
  ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
  fs::remove(file);
  fs::create_symlink(users, file);
  EXPECT_FALSE(TestHook(kFirewallFilteredUids).has_value());
  testkit::ClearTestHooks();
  EXPECT_FALSE(TestHook(kFirewallFilteredUids).has_value());
}

}  // namespace
}  // namespace platform::testhooks
