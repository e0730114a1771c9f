#include "platform/filestore/group_folder.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/read_file.h"
#include "tests/testkit/test_root.h"

namespace platform::filestore {
namespace {

namespace fs = std::filesystem;

// Two members of the group, and a user outside it. The group is one every
// Debian system has; the uids need no account.
constexpr const char* kGroup = "nogroup";
constexpr uid_t kMemberA = 65533;
constexpr uid_t kMemberB = 65532;
constexpr uid_t kOutsider = 65531;

gid_t GroupOf(const char* name) {
  const struct group* g = ::getgrnam(name);
  return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
}

// Runs `work` in a child as `uid` with `gid` as its only group; its exit
// code (0 to 255), or -1 when it did not exit.
int RunAs(uid_t uid, gid_t gid, const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(200);
    ::_exit(work());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct Stat {
  uid_t uid = 0;
  gid_t gid = 0;
  unsigned mode = 0;
};
Stat StatOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

class GroupFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: children switch to other users";
    m_gid = GroupOf(kGroup);
    if (m_gid == static_cast<gid_t>(-1)) GTEST_SKIP() << "no group " << kGroup;
    m_parent = testkit::MakeTempDir("groupfolder");
    for (fs::path p = m_parent; p != p.root_path(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) ::chmod(p.c_str(), st.st_mode | 0011);
    }
    ASSERT_EQ(::chmod(m_parent.c_str(), 0755), 0);
    m_folder = m_parent / "app-support";
  }

  gid_t m_gid = 0;
  fs::path m_parent;
  fs::path m_folder;
};

// The road of a day's usage log: an old folder that one member's program
// made for itself, taken back by root; then two members append to one file
// that a third user can neither read nor write.
TEST_F(GroupFolderTest, EveryMemberAppendsAndNobodyElseReads) {
  ASSERT_EQ(::mkdir(m_folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(m_folder.c_str(), kMemberA, kMemberA), 0);
  ASSERT_TRUE(EnsureGroupFolder(m_folder, kGroup));
  const Stat folder = StatOf(m_folder);
  EXPECT_EQ(folder.uid, 0u);
  EXPECT_EQ(folder.gid, m_gid);
  EXPECT_EQ(folder.mode, kGroupFolderMode);

  const auto append = [&](const std::string& line) {
    return static_cast<int>(AppendToGroupFile(m_folder, "day.log", line, 1 << 20));
  };
  ::umask(022);
  EXPECT_EQ(RunAs(kMemberA, m_gid, [&] { return append("a\n"); }), static_cast<int>(AppendResult::kWritten));
  EXPECT_EQ(RunAs(kMemberB, m_gid, [&] { return append("b\n"); }), static_cast<int>(AppendResult::kWritten));
  const Stat file = StatOf(m_folder / "day.log");
  EXPECT_EQ(file.uid, kMemberA);
  EXPECT_EQ(file.gid, m_gid);
  EXPECT_EQ(file.mode, kGroupFileMode);
  EXPECT_EQ(ReadRegularFile(m_folder / "day.log").bytes, "a\nb\n");

  EXPECT_EQ(RunAs(kOutsider, kOutsider, [&] { return append("c\n"); }), static_cast<int>(AppendResult::kFailed));
  EXPECT_EQ(RunAs(kOutsider, kOutsider,
                  [&] { return static_cast<int>(ReadRegularFile(m_folder / "day.log").status); }),
            static_cast<int>(ReadFileStatus::kUnreadable));
  EXPECT_EQ(ReadRegularFile(m_folder / "day.log").bytes, "a\nb\n");
}

// What can stand at a file's name: a link or a FIFO is never written
// through or waited on; a full file takes no more; a missing folder says
// so, for the caller to make it again.
TEST_F(GroupFolderTest, AppendRefusesWhatIsNotItsFile) {
  ASSERT_TRUE(EnsureGroupFolder(m_folder, kGroup));
  const fs::path target = m_parent / "elsewhere";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, m_folder / "link.log");
  ASSERT_EQ(::mkfifo((m_folder / "fifo.log").c_str(), 0666), 0);
  std::ofstream(m_folder / "full.log") << "12345";
  // A root-only file that a member linked in under a log's name.
  const fs::path rootsOwn = m_parent / "roots-own";
  std::ofstream(rootsOwn) << "root's";
  ASSERT_EQ(::chmod(rootsOwn.c_str(), 0600), 0);
  ASSERT_EQ(::link(rootsOwn.c_str(), (m_folder / "hardlink.log").c_str()), 0);
  const struct {
    const char* name;
    AppendResult result;
  } cases[] = {
      {"link.log", AppendResult::kFailed},
      {"fifo.log", AppendResult::kFailed},
      {"hardlink.log", AppendResult::kFailed},
      {"full.log", AppendResult::kFull},
      {"../escape.log", AppendResult::kFailed},
      {"new.log", AppendResult::kWritten},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppendToGroupFile(m_folder, c.name, "x\n", 5), c.result) << c.name;
  }
  EXPECT_EQ(ReadRegularFile(target).bytes, "kept");
  EXPECT_EQ(ReadRegularFile(rootsOwn).bytes, "root's");
  EXPECT_EQ(StatOf(rootsOwn).mode, 0600u);
  EXPECT_EQ(AppendToGroupFile(m_parent / "gone", "new.log", "x\n", 5), AppendResult::kNoFolder);
  fs::create_symlink(m_folder, m_parent / "folder-link");
  EXPECT_EQ(AppendToGroupFile(m_parent / "folder-link", "new.log", "x\n", 5), AppendResult::kFailed);
}

// Several lines in one write: each goes in while the file with the lines
// before it is below the bound, as it would alone, and the rest are refused
// as full; a file already full or not the log's takes none of them.
TEST_F(GroupFolderTest, AppendOfSeveralLinesKeepsEachLinesBound) {
  ASSERT_TRUE(EnsureGroupFolder(m_folder, kGroup));
  const std::vector<std::string> lines = {"aa\n", "bb\n", "cc\n", "dd\n"};
  const struct {
    const char* name;
    std::string before;
    std::uint64_t max;
    AppendResult result;
    std::size_t written;
    std::string after;
  } cases[] = {
      {"room.log", "", 64, AppendResult::kWritten, 4, "aa\nbb\ncc\ndd\n"},
      // 1 + 3 + 3 = 7 < 8: the third starts below the bound; the fourth not.
      {"edge.log", "x", 8, AppendResult::kFull, 3, "xaa\nbb\ncc\n"},
      {"full.log", "12345678", 8, AppendResult::kFull, 0, "12345678"},
  };
  for (const auto& c : cases) {
    if (!c.before.empty()) std::ofstream(m_folder / c.name) << c.before;
    std::size_t written = 99;
    EXPECT_EQ(AppendToGroupFile(m_folder, c.name, lines, c.max, written), c.result) << c.name;
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_EQ(ReadRegularFile(m_folder / c.name).bytes, c.after) << c.name;
  }
  fs::create_symlink(m_parent / "elsewhere", m_folder / "link.log");
  std::size_t written = 99;
  EXPECT_EQ(AppendToGroupFile(m_folder, "link.log", lines, 64, written), AppendResult::kFailed);
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(fs::exists(m_parent / "elsewhere"));
}

// The appender keeps its file open from one append to the next, but never
// writes through it once the name leads elsewhere: whatever happened to the
// file in between, the second append goes where a first append would.
TEST_F(GroupFolderTest, AKeptFileIsOpenedAgainWhenItsNameNoLongerLeadsToIt) {
  ASSERT_TRUE(EnsureGroupFolder(m_folder, kGroup));
  const fs::path day = m_folder / "day.log";
  const fs::path moved = m_parent / "moved.log";
  const fs::path other = m_parent / "other";
  const struct {
    const char* name;
    std::function<void()> between;
    AppendResult second;
    std::string dayAfter;    // "-": no plain file by that name
    std::string movedAfter;  // what the first file holds in the end
  } cases[] = {
      {"unchanged", [] {}, AppendResult::kWritten, "one\ntwo\n", "-"},
      {"removed", [&] { fs::remove(day); }, AppendResult::kWritten, "two\n", "-"},
      {"renamed away", [&] { fs::rename(day, moved); }, AppendResult::kWritten, "two\n", "one\n"},
      {"replaced by a link",
       [&] {
         fs::rename(day, moved);
         fs::create_symlink(other, day);
       },
       AppendResult::kFailed, "-", "one\n"},
      {"given a second name",
       [&] { ASSERT_EQ(::link(day.c_str(), moved.c_str()), 0); },
       AppendResult::kFailed, "one\n", "one\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupFileAppender appender;
    std::size_t written = 0;
    ASSERT_EQ(appender.Append(m_folder, "day.log", {"one\n"}, 64, written), AppendResult::kWritten);
    c.between();
    EXPECT_EQ(appender.Append(m_folder, "day.log", {"two\n"}, 64, written), c.second);
    EXPECT_EQ(written, c.second == AppendResult::kWritten ? 1u : 0u);
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(day)) ? ReadRegularFile(day).bytes : "-", c.dayAfter);
    EXPECT_EQ(fs::exists(moved) ? ReadRegularFile(moved).bytes : "-", c.movedAfter);
    EXPECT_FALSE(fs::exists(other));
    fs::remove(day);
    fs::remove(moved);
  }
  // Another name, or the same name in another folder, is another file.
  GroupFileAppender appender;
  std::size_t written = 0;
  ASSERT_EQ(appender.Append(m_folder, "a.log", {"a\n"}, 64, written), AppendResult::kWritten);
  ASSERT_EQ(appender.Append(m_folder, "b.log", {"b\n"}, 64, written), AppendResult::kWritten);
  EXPECT_EQ(ReadRegularFile(m_folder / "a.log").bytes, "a\n");
  EXPECT_EQ(ReadRegularFile(m_folder / "b.log").bytes, "b\n");
}

// Root gives the group the files the caller names, whoever made them, and
// only those: other logs in the folder stay their writers' own.
TEST_F(GroupFolderTest, RootSharesTheNamedFilesOnly) {
  ASSERT_TRUE(EnsureGroupFolder(m_folder, kGroup));
  std::ofstream(m_folder / "day-1.log") << "x";
  std::ofstream(m_folder / "private.log") << "x";
  ASSERT_EQ(::chmod((m_folder / "day-1.log").c_str(), 0644), 0);
  ASSERT_EQ(::chown((m_folder / "day-1.log").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((m_folder / "private.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((m_folder / "day-2.log").c_str(), 0600), 0);
  fs::create_symlink(m_parent / "elsewhere", m_folder / "day-3.log");
  // A second name of a root-only file, put there by a member: never opened
  // to the group.
  const fs::path rootsOwn = m_parent / "roots-own";
  std::ofstream(rootsOwn) << "secret";
  ASSERT_EQ(::chmod(rootsOwn.c_str(), 0600), 0);
  ASSERT_EQ(::link(rootsOwn.c_str(), (m_folder / "day-4.log").c_str()), 0);
  const auto days = [](std::string_view name) { return name.rfind("day-", 0) == 0; };
  std::ofstream(m_folder / "day-5.log") << "x";
  ASSERT_EQ(::chown((m_folder / "day-5.log").c_str(), kMemberA, m_gid), 0);
  ASSERT_EQ(::chmod((m_folder / "day-5.log").c_str(), 0660), 0);
  EXPECT_EQ(ShareGroupFiles(m_folder, days), 1u);
  EXPECT_EQ(StatOf(m_folder / "day-5.log").uid, kMemberA) << "kept its owner";
  // Taken over by root: the member's file only, as it is already shared.
  EXPECT_EQ(ShareGroupFiles(m_folder, days, FileOwner::kRoot), 1u);
  EXPECT_EQ(StatOf(m_folder / "day-5.log").uid, 0u);
  EXPECT_EQ(StatOf(m_folder / "day-5.log").mode, kGroupFileMode);
  EXPECT_EQ(StatOf(rootsOwn).uid, 0u);
  EXPECT_EQ(StatOf(rootsOwn).mode, 0600u);
  EXPECT_EQ(StatOf(rootsOwn).gid, 0u);
  EXPECT_EQ(StatOf(m_folder / "day-1.log").mode, kGroupFileMode);
  EXPECT_EQ(StatOf(m_folder / "day-1.log").gid, m_gid);
  EXPECT_EQ(StatOf(m_folder / "private.log").mode, 0600u);
  EXPECT_EQ(StatOf(m_folder / "day-2.log").mode, 0600u);
}

// Root's own file for the group: made, or taken from the member's program
// that made it; what stands at its name and is no such file is left as it
// is, and no link leads root to another file.
TEST_F(GroupFolderTest, RootMakesOrTakesTheGroupsFileAndNothingElse) {
  ASSERT_TRUE(EnsureGroupFolder(m_folder, kGroup));
  ::umask(022);
  // A day's file a member's program made for her alone.
  ASSERT_EQ(RunAs(kMemberA, m_gid, [&] { return static_cast<int>(AppendToGroupFile(m_folder, "hers.log", "a\n", 64)); }),
            static_cast<int>(AppendResult::kWritten));
  ASSERT_EQ(::chmod((m_folder / "hers.log").c_str(), 0600), 0);
  const fs::path target = m_parent / "elsewhere";
  std::ofstream(target) << "kept";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::create_symlink(target, m_folder / "link.log");
  ASSERT_EQ(::mkfifo((m_folder / "fifo.log").c_str(), 0600), 0);
  const fs::path rootsOwn = m_parent / "roots-own";
  std::ofstream(rootsOwn) << "root's";
  ASSERT_EQ(::chmod(rootsOwn.c_str(), 0600), 0);
  ASSERT_EQ(::link(rootsOwn.c_str(), (m_folder / "hardlink.log").c_str()), 0);
  const struct {
    const char* name;
    bool made;
  } cases[] = {
      {"new.log", true},       {"hers.log", true},      {"link.log", false},
      {"fifo.log", false},     {"hardlink.log", false}, {"../escape.log", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnsureGroupFile(m_folder, c.name), c.made) << c.name;
    if (!c.made) continue;
    const Stat file = StatOf(m_folder / c.name);
    EXPECT_EQ(file.uid, 0u) << c.name;
    EXPECT_EQ(file.gid, m_gid) << c.name;
    EXPECT_EQ(file.mode, kGroupFileMode) << c.name;
  }
  EXPECT_EQ(ReadRegularFile(m_folder / "hers.log").bytes, "a\n");
  for (const fs::path& untouched : {target, rootsOwn}) {
    EXPECT_EQ(StatOf(untouched).uid, 0u) << untouched;
    EXPECT_EQ(StatOf(untouched).gid, 0u) << untouched;
    EXPECT_EQ(StatOf(untouched).mode, 0600u) << untouched;
  }
  EXPECT_TRUE(fs::is_symlink(m_folder / "link.log"));
  EXPECT_FALSE(fs::exists(m_parent / "escape.log"));
  EXPECT_FALSE(EnsureGroupFile(m_parent / "gone", "day.log"));
  // Both members' programs go on appending to the file root took.
  EXPECT_EQ(RunAs(kMemberB, m_gid, [&] { return static_cast<int>(AppendToGroupFile(m_folder, "hers.log", "b\n", 64)); }),
            static_cast<int>(AppendResult::kWritten));
  EXPECT_EQ(RunAs(kOutsider, kOutsider,
                  [&] { return static_cast<int>(ReadRegularFile(m_folder / "hers.log").status); }),
            static_cast<int>(ReadFileStatus::kUnreadable));
  EXPECT_EQ(StatOf(m_folder / "hers.log").uid, 0u);
}

}  // namespace
}  // namespace platform::filestore
