#include "platform/folders/log_folder.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>

#include "platform/folders/known_folders.h"
#include "tests/testkit/test_root.h"

namespace fs = std::filesystem;
using namespace platform::folders;

namespace {

constexpr std::uint32_t kNobody = 65534;

// Where a child running as nobody (uid and gid 65534) is told to write
// `name`: 0 the shared folder, 1 its own state folder, anything else wrong.
int NobodysChoice(const char* name) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    const LogLocation at = LogFileLocation(name);
    if (at.uid != kNobody) ::_exit(4);
    if (!at.privateFolder && at.file == SharedLogFolder() / name) ::_exit(0);
    if (at.privateFolder && at.file == UserLogFolder(kNobody) / name) ::_exit(1);
    ::_exit(5);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

TEST(LogFolder, RootAlwaysWritesTheSharedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::error_code ec;
  fs::remove_all(SharedLogFolder(), ec);
  const LogLocation missing = LogFileLocation("ksd.log");
  EXPECT_EQ(missing.file, testkit::TestRoot() / "var/lib/Brackwater/app-support/ksd.log");
  EXPECT_FALSE(missing.privateFolder);
  EXPECT_EQ(UserLogFolder(1000), UserStateFolder(1000) / "app-support");
}

// A user's program logs in its own state folder, whatever the shared folder
// would let it do: what it logs is its user's alone.
TEST(LogFolder, AUsersProgramLogsInItsOwnFolderWhateverTheSharedOneAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a child must switch to uid 65534";
  const fs::path root = testkit::TestRoot();
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  const fs::path shared = SharedLogFolder();
  const fs::path log = shared / "ksd.log";
  const auto makeShared = [&](mode_t mode, gid_t group) {
    std::error_code ec;
    fs::remove_all(shared, ec);
    fs::create_directories(shared);
    for (fs::path p = shared; p != root; p = p.parent_path()) ::chmod(p.c_str(), 0755);
    ASSERT_EQ(::chown(shared.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
  };
  const auto makeLog = [&](mode_t mode, gid_t group) {
    std::ofstream(log) << "x";
    ASSERT_EQ(::chown(log.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(log.c_str(), mode), 0);
  };
  const struct {
    const char* what;
    std::function<void()> setUp;
    int expected;
  } cases[] = {
      {"no shared folder", [&] { std::error_code ec; fs::remove_all(shared, ec); }, 1},
      {"shared folder for root alone", [&] { makeShared(0755, 0); }, 1},
      {"shared folder writable for the user's group", [&] { makeShared(0775, kNobody); }, 1},
      {"writable folder, root's file", [&] { makeShared(0775, kNobody); makeLog(0644, 0); }, 1},
      {"writable folder, group-writable file", [&] { makeShared(0775, kNobody); makeLog(0664, kNobody); }, 1},
      {"writable folder, a folder in the file's place",
       [&] { makeShared(0775, kNobody); fs::create_directory(log); ::chmod(log.c_str(), 0777); }, 1},
  };
  for (const auto& c : cases) {
    c.setUp();
    EXPECT_EQ(NobodysChoice("ksd.log"), c.expected) << c.what;
  }
}

// Root's round over the shared folder: the day of `now` gets its log before
// any client writes, root's and the folder's group, 0660; a day's log a
// member's client made becomes root's; the suite's other logs stay their
// writers'.
TEST(LogFolder, TheCoreMakesTheDaysUsageLogItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path shared = SharedLogFolder();
  std::error_code ec;
  fs::remove_all(shared, ec);
  fs::create_directories(shared.parent_path());
  // 13 December 2026, noon local time.
  std::tm noon{};
  noon.tm_mday = 13;
  noon.tm_mon = 11;
  noon.tm_year = 126;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const std::int64_t now = static_cast<std::int64_t>(std::mktime(&noon));
  ASSERT_TRUE(PrepareSharedLogFolder(now));
  struct stat folder {};
  ASSERT_EQ(::lstat(shared.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 07777, 02770u);
  const fs::path today = shared / "bkw-13-11-0126.log";
  const fs::path yesterday = shared / "bkw-12-11-0126.log";
  const fs::path ownLog = shared / "ksd.log";
  for (const fs::path& file : {yesterday, ownLog}) {
    std::ofstream(file) << "x";
    ASSERT_EQ(::chown(file.c_str(), kNobody, folder.st_gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  }
  ASSERT_TRUE(PrepareSharedLogFolder(now));
  const struct {
    fs::path file;
    std::uint32_t uid;
    unsigned mode;
  } cases[] = {{today, 0, 0660}, {yesterday, 0, 0660}, {ownLog, kNobody, 0600}};
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::lstat(c.file.c_str(), &st), 0) << c.file;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.file;
    EXPECT_EQ(st.st_uid, c.uid) << c.file;
    EXPECT_EQ(st.st_gid, folder.st_gid) << c.file;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.file;
  }

  // A link at the day's name is not followed: its target stays as it is.
  const fs::path target = shared.parent_path() / "roots-own";
  std::ofstream(target) << "root's";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::remove(today);
  fs::create_symlink(target, today);
  EXPECT_FALSE(PrepareSharedLogFolder(now));
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_TRUE(fs::is_symlink(today));
}
