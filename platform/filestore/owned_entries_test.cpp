#include "platform/filestore/owned_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/testkit/test_root.h"

namespace platform::filestore {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kPlanter = 4242;

struct Seen {
  bool exists = false;
  bool link = false;
  bool folder = false;
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;
};

Seen SeenAt(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, S_ISLNK(st.st_mode), S_ISDIR(st.st_mode), st.st_uid, st.st_mode & 07777};
}

std::size_t AsidesIn(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(".aside-", 0) == 0) ++count;
  }
  return count;
}

void Own(const fs::path& path, std::uint32_t uid, std::uint32_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The table's folder as root makes it: made with its missing parents, kept
// when root made it already, and never through anything a member could have
// put in its way or above it.
TEST(OwnedEntryFolderTest, RootMakesTheTableSafelyAndKeepsNothingAMemberMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners of other users need root";
  const fs::path base = testkit::MakeTempDir("owned-entries");
  const fs::path outside = testkit::MakeTempDir("owned-entries-outside");
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::function<void(const fs::path& parent, const fs::path& table)> arrange;
    bool made;     // a trusted table is there afterwards
    int asides;    // entries moved out of the way in the parent
  };
  const Case cases[] = {
      {"missing, with its parents", [](const fs::path&, const fs::path&) {}, true, 0},
      {"root's own folder is kept as it is",
       [](const fs::path&, const fs::path& table) {
         fs::create_directories(table);
         Own(table, 0, 0755);
         std::ofstream(table / "ella") << "4101";
       },
       true, 0},
      {"a member's folder in its place is moved aside",
       [](const fs::path&, const fs::path& table) {
         fs::create_directories(table);
         Own(table, kPlanter, 01777);
       },
       true, 1},
      {"a link in its place is moved aside, its target untouched",
       [&outside](const fs::path& parent, const fs::path& table) {
         fs::create_directories(parent);
         fs::create_symlink(outside, table);
       },
       true, 1},
      {"a file in its place is moved aside",
       [](const fs::path& parent, const fs::path& table) {
         fs::create_directories(parent);
         std::ofstream(table) << "x";
       },
       true, 1},
      {"below a folder a member owns nothing is made",
       [](const fs::path& parent, const fs::path&) {
         fs::create_directories(parent);
         Own(parent, kPlanter, 0755);
       },
       false, 0},
      {"below a folder others may write to nothing is made",
       [](const fs::path& parent, const fs::path&) {
         fs::create_directories(parent);
         Own(parent, 0, 0777);
       },
       false, 0},
      {"a link above it is not followed",
       [&outside](const fs::path& parent, const fs::path&) {
         fs::create_directories(parent.parent_path());
         fs::create_symlink(outside, parent);
       },
       false, 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path parent = base / std::to_string(++round) / "lib" / "kinshield";
    const fs::path table = parent / "request-ports";
    c.arrange(parent, table);
    const Seen before = SeenAt(table);
    EXPECT_EQ(EnsureOwnedEntryFolder(table), c.made);
    const Seen after = SeenAt(table);
    if (c.made) {
      EXPECT_FALSE(after.link);
      EXPECT_EQ(after.uid, 0u);
      EXPECT_TRUE(after.folder);
      EXPECT_EQ(after.mode, before.folder && before.uid == 0 ? before.mode : 01777u);
      EXPECT_EQ(AsidesIn(parent), static_cast<std::size_t>(c.asides));
    } else {
      EXPECT_EQ(after.exists, before.exists);
    }
    EXPECT_TRUE(fs::is_empty(outside));
  }
  // Root's kept table keeps its entries.
  EXPECT_TRUE(fs::exists(base / "2" / "lib" / "kinshield" / "request-ports" / "ella"));
}

}  // namespace
}  // namespace platform::filestore
