#include "platform/filestore/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

}  // namespace
}  // namespace platform::filestore
