#include "platform/filestore/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/testkit/test_root.h"

namespace platform::filestore {
namespace {

TEST(FileStoreTest, ReplaceLeavesNoTemporaryFileAndSetsTheMode) {
  const auto folder = testkit::MakeTempDir("store");
  const auto file = folder / "f";
  ASSERT_TRUE(ReplaceFileAtomically(file, "one"));
  ASSERT_TRUE(ReplaceFileAtomically(file, "two", 0640));
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(file, bytes));
  EXPECT_EQ(bytes, "two");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(ReplaceFileAtomically(folder / "missing" / "f", "x")) << "no folder, no file";
}

TEST(FileStoreTest, SharedFolderIsMadeOnceAndLinksAreNoFolders) {
  const auto folder = testkit::MakeTempDir("shared");
  EXPECT_TRUE(EnsureSharedFolder(folder / "a" / "b", "no-such-group-here"));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03775u);
  std::filesystem::create_directory_symlink(folder / "a", folder / "link");
  EXPECT_FALSE(EnsureSharedFolder(folder / "link", "no-such-group-here"));
}

// The rewrite in place goes only through the file itself, and only where it
// can never leave less than the old bytes or the new.
TEST(FileStoreTest, ShrinkInPlaceWritesOnlyTheFileItselfAndNeverGrowsIt) {
  namespace fs = std::filesystem;
  const auto folder = testkit::MakeTempDir("shrink");
  const fs::path target = folder / "target";
  const auto reset = [&] {
    for (const char* name : {"file", "link", "hardlink", "fifo"}) fs::remove(folder / name);
    ASSERT_TRUE(ReplaceFileAtomically(target, "target's own"));
    ASSERT_TRUE(ReplaceFileAtomically(folder / "file", "0123456789"));
  };
  const struct {
    const char* name;
    std::function<void()> make;
    std::string bytes;
    bool done;
  } cases[] = {
      {"file", [] {}, "abc", true},
      {"file", [] {}, "0123456789", true},
      {"file", [] {}, "0123456789+", false},
      {"link", [&] { fs::create_symlink(target, folder / "link"); }, "abc", false},
      {"hardlink", [&] { fs::create_hard_link(target, folder / "hardlink"); }, "abc", false},
      {"fifo", [&] { ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0); }, "", false},
      {"missing", [] {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " <- " + c.bytes);
    reset();
    c.make();
    EXPECT_EQ(ShrinkFileInPlace(folder / c.name, c.bytes), c.done);
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(target, bytes));
    EXPECT_EQ(bytes, "target's own");
    ASSERT_TRUE(ReadWholeFile(folder / "file", bytes));
    EXPECT_EQ(bytes, c.done ? c.bytes : "0123456789");
  }
}

}  // namespace
}  // namespace platform::filestore
