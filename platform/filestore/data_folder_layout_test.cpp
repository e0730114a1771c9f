#include "platform/filestore/data_folder_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/filestore/file_store.h"
#include "platform/filestore/group_folder.h"
#include "platform/folders/known_folders.h"
#include "tests/testkit/test_root.h"

namespace platform::filestore {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMember = 4242;
constexpr std::uint32_t kOther = 4243;

struct Owner {
  std::uint32_t uid;
  std::uint32_t mode;  // with the file type
  friend bool operator==(const Owner&, const Owner&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Owner& owner) {
    return out << "uid " << owner.uid << " mode " << std::oct << owner.mode << std::dec;
  }
};

Owner OwnerOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0xFFFFFFFFu, 0};
  return {st.st_uid, st.st_mode & (S_IFMT | 07777)};
}

constexpr std::uint32_t Folder(std::uint32_t mode) { return S_IFDIR | mode; }

void MakeFolder(const fs::path& path, std::uint32_t uid, std::uint32_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::size_t AsideCount(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(".aside-", 0) == 0) ++count;
  }
  return count;
}

class DataFolderLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners of other users need root";
  }
  fs::path data = testkit::MakeTempDir("layout") / "Brackwater";
  fs::path members = data / folders::kMembersFolderName;
};

TEST_F(DataFolderLayoutTest, RootLaysTheFolderOutAndRepairsWhatAMemberMadeFirst) {
  EXPECT_TRUE(EnsureDataFolderLayout(data, "no-such-group-here"));
  EXPECT_EQ(OwnerOf(data), (Owner{0, Folder(03775)}));
  EXPECT_EQ(OwnerOf(data / "app-support"), (Owner{0, Folder(kGroupFolderMode)}));
  EXPECT_EQ(OwnerOf(members), (Owner{0, Folder(0755)}));

  // An older shared folder that a member's client made, and the folders a
  // member made in it before root did.
  MakeFolder(data, kMember, 02775);
  fs::remove(members);
  MakeFolder(members / std::to_string(kOther), kMember, 0777);
  ASSERT_EQ(::chown(members.c_str(), kMember, kMember), 0);
  fs::remove(data / "app-support");
  MakeFolder(data / "app-support", kMember, 0755);
  std::ofstream(data / "app-support" / "bkw-01-01-2025.log") << "her records";
  EXPECT_TRUE(EnsureDataFolderLayout(data, "no-such-group-here"));
  EXPECT_EQ(OwnerOf(data / "app-support"), (Owner{0, Folder(kGroupFolderMode)})) << "the log writers' mode";
  EXPECT_TRUE(fs::exists(data / "app-support" / "bkw-01-01-2025.log")) << "taken over with its records";
  fs::remove_all(data / "app-support");
  const fs::path elsewhere = testkit::MakeTempDir("elsewhere");
  fs::create_directory_symlink(elsewhere, data / "app-support");
  EXPECT_TRUE(EnsureDataFolderLayout(data, "no-such-group-here"));
  EXPECT_EQ(OwnerOf(data), (Owner{0, Folder(03775)}));
  EXPECT_EQ(OwnerOf(members), (Owner{0, Folder(0755)}));
  EXPECT_FALSE(fs::exists(members / std::to_string(kOther)));
  EXPECT_EQ(OwnerOf(data / "app-support"), (Owner{0, Folder(kGroupFolderMode)}));
  EXPECT_EQ(AsideCount(data), 2u);
  EXPECT_EQ(OwnerOf(elsewhere).uid, 0u);
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // The program history an older client made for its member alone.
  for (const char* name : {"programs.dat", "programs.dat.lock"}) {
    std::ofstream(data / name) << "x";
    ASSERT_EQ(::chown((data / name).c_str(), kMember, kMember), 0);
    ASSERT_EQ(::chmod((data / name).c_str(), 0644), 0);
  }
  EXPECT_TRUE(EnsureDataFolderLayout(data, "no-such-group-here"));
  for (const char* name : {"programs.dat", "programs.dat.lock"}) {
    EXPECT_EQ(OwnerOf(data / name), (Owner{kMember, S_IFREG | kGroupFileMode})) << name;
  }
}

TEST_F(DataFolderLayoutTest, EachMemberGetsAPrivateFolderOfHerOwn) {
  ASSERT_TRUE(EnsureDataFolderLayout(data, "no-such-group-here"));
  const fs::path own = members / std::to_string(kMember);
  struct Case {
    const char* what;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"nothing there", [] {}},
      {"opened to others by her", [&] { MakeFolder(own, kMember, 0777); }},
      {"another user's folder of that name", [&] { MakeFolder(own, kOther, 0700); }},
      {"a link to a folder elsewhere", [&] {
         fs::create_directory_symlink(testkit::MakeTempDir("target"), own);
       }},
      {"a file", [&] { std::ofstream(own) << "x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(own);
    c.before();
    EXPECT_TRUE(EnsureMemberFolder(data, kMember));
    EXPECT_EQ(OwnerOf(own), (Owner{kMember, Folder(0700)}));
  }
  // Nothing is made for a data folder that is not root's.
  MakeFolder(data, kMember, 03775);
  EXPECT_FALSE(EnsureMemberFolder(data, kOther));
  EXPECT_FALSE(fs::exists(members / std::to_string(kOther)));
}

TEST_F(DataFolderLayoutTest, AMemberFolderCountsOnlyInRootsMembersFolder) {
  ASSERT_TRUE(EnsureDataFolderLayout(data, "no-such-group-here"));
  const fs::path own = members / std::to_string(kMember);
  ASSERT_TRUE(EnsureMemberFolder(data, kMember));
  EXPECT_TRUE(IsOwnMemberFolder(own, kMember));
  EXPECT_FALSE(IsOwnMemberFolder(own, kOther));
  ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
  EXPECT_TRUE(IsOwnMemberFolder(own, kMember));
  EXPECT_EQ(OwnerOf(own), (Owner{kMember, Folder(0700)})) << "closed to others again";
  ASSERT_EQ(::chmod(members.c_str(), 0775), 0);
  EXPECT_FALSE(IsOwnMemberFolder(own, kMember)) << "others may swap it";
  ASSERT_EQ(::chmod(members.c_str(), 0755), 0);
  fs::remove(own);
  fs::create_directory_symlink(testkit::MakeTempDir("target"), own);
  EXPECT_FALSE(IsOwnMemberFolder(own, kMember));
}

TEST(FileLockTest, APrivateLockHoldsOnlyOnTheCallersOwnRegularFile) {
  const fs::path folder = testkit::MakeTempDir("locks");
  {
    const FileLock lock(folder / ".new.lock", 0600);
    EXPECT_TRUE(lock.IsHeld());
  }
  EXPECT_EQ(OwnerOf(folder / ".new.lock"), (Owner{::geteuid(), S_IFREG | 0600}));
  ASSERT_EQ(::mkfifo((folder / ".fifo.lock").c_str(), 0600), 0);
  EXPECT_FALSE(FileLock(folder / ".fifo.lock", 0600).IsHeld());
  fs::create_symlink(folder / ".new.lock", folder / ".link.lock");
  EXPECT_FALSE(FileLock(folder / ".link.lock", 0600).IsHeld());
  if (::geteuid() != 0) return;
  std::ofstream(folder / ".theirs.lock") << "";
  ASSERT_EQ(::chown((folder / ".theirs.lock").c_str(), kOther, kOther), 0);
  EXPECT_FALSE(FileLock(folder / ".theirs.lock", 0600).IsHeld()) << "another user's lock file locks nothing";
  EXPECT_TRUE(FileLock(folder / ".theirs.lock").IsHeld()) << "a shared lock may be anyone's";
}

}  // namespace
}  // namespace platform::filestore
