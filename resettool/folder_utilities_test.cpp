#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/read_file.h"
#include "resettool/deferred_delete.h"
#include "resettool/folder_path.h"
#include "tests/testkit/test_root.h"

namespace resettool {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& file, const std::string& text = "x") { std::ofstream(file) << text; }

std::string Content(const fs::path& file) { return platform::ReadFileToString(file, 4096).value_or("<none>"); }

class FolderUtilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code error;
    fs::remove(PendingOperationsFile(), error);
    m_dir = testkit::MakeTempDir("folders");
  }
  fs::path m_dir;
};

TEST_F(FolderUtilitiesTest, CreatesEveryMissingFolderAndRefusesLinks) {
  const fs::path deep = m_dir / "A" / "B" / "C";
  fs::create_directories(m_dir / "A");
  EXPECT_EQ(CreateFolderPath(deep.wstring()), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(CreateFolderPath(deep.wstring()), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(CreateFolderPath(L""), ERROR_INVALID_PARAMETER);

  // A regular file where a folder is wanted makes way for it.
  Touch(m_dir / "NVLOGS");
  EXPECT_EQ(CreateFolderPath((m_dir / "NVLOGS" / "ZrkReset").wstring()), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_directory(m_dir / "NVLOGS" / "ZrkReset"));

  // A link on the way is never taken for a folder, nor is its target used.
  const fs::path outside = testkit::MakeTempDir("outside");
  fs::create_directory_symlink(outside, m_dir / "link");
  EXPECT_EQ(CreateFolderPath((m_dir / "link" / "logs").wstring()), kErrorCannotMake);
  EXPECT_FALSE(fs::exists(outside / "logs"));
  EXPECT_TRUE(fs::is_symlink(m_dir / "link"));
}

TEST_F(FolderUtilitiesTest, PatternDeletesOnlyMatchesAndNeverDescendsALink) {
  Touch(m_dir / "a.log");
  Touch(m_dir / "b.log");
  Touch(m_dir / "keep.txt");
  fs::create_directories(m_dir / "sub" / "inner");
  Touch(m_dir / "sub" / "inner" / "c.log");
  const fs::path outside = testkit::MakeTempDir("outside");
  Touch(outside / "precious.log", "precious");
  fs::create_directory_symlink(outside, m_dir / "linked");

  struct Case {
    std::wstring pattern;
    bool recursive;
    int result;
  } cases[] = {
      {(m_dir / "*.none").wstring(), false, 0},  // nothing matched
      {L"a/b", false, 0},                         // too short
      {L"nofolderhere", false, 0},                // no "/"
      {(m_dir / "*.log").wstring(), false, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(DeleteByPattern(c.pattern, c.recursive), c.result) << fs::path(c.pattern);
  EXPECT_FALSE(fs::exists(m_dir / "a.log"));
  EXPECT_TRUE(fs::exists(m_dir / "keep.txt"));

  EXPECT_EQ(DeleteByPattern((m_dir / "*.*").wstring(), true), 1);
  EXPECT_TRUE(fs::is_empty(m_dir));
  EXPECT_EQ(Content(outside / "precious.log"), "precious");
}

TEST_F(FolderUtilitiesTest, RemovesATreeButNotALinkedOne) {
  fs::create_directories(m_dir / "tree" / "x");
  Touch(m_dir / "tree" / "x" / "f");
  const fs::path outside = testkit::MakeTempDir("outside");
  Touch(outside / "f", "precious");
  fs::create_directory_symlink(outside, m_dir / "linked");

  EXPECT_EQ(RemoveFolderTree((m_dir / "linked").wstring(), true), 0);
  EXPECT_EQ(Content(outside / "f"), "precious");
  EXPECT_EQ(RemoveFolderTree((m_dir / "tree").wstring(), true), 1);
  EXPECT_FALSE(fs::exists(m_dir / "tree"));
  EXPECT_EQ(RemoveFolderTree(L"/ab", true), 0);
}

TEST_F(FolderUtilitiesTest, DeferredOperationsRunAtTheNextStart) {
  Touch(m_dir / "old.dat", "old");
  Touch(m_dir / "new.dat", "new");
  Touch(m_dir / "gone.dat");
  ASSERT_EQ(DeleteFileDeferred((m_dir / "gone.dat").wstring(), L"", false), ERROR_SUCCESS);
  ASSERT_EQ(DeleteFileDeferred((m_dir / "new.dat").wstring(), (m_dir / "old.dat").wstring(), true), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(m_dir / "new.dat"));  // moved aside to its temporary name
  EXPECT_TRUE(fs::exists(m_dir / "gone.dat"));
  EXPECT_EQ(DeleteFileDeferred(L"", L"", false), ERROR_INVALID_PARAMETER);

  EXPECT_EQ(ProcessPendingFileOperations(), 3);
  EXPECT_FALSE(fs::exists(m_dir / "gone.dat"));
  EXPECT_EQ(Content(m_dir / "old.dat"), "new");
  EXPECT_FALSE(fs::exists(PendingOperationsFile()));
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
}

TEST_F(FolderUtilitiesTest, PendingOperationThroughALinkIsDropped) {
  fs::create_directories(m_dir / "logs");
  Touch(m_dir / "logs" / "f.log");
  ASSERT_EQ(DeleteFileDeferred((m_dir / "logs" / "f.log").wstring(), L"", false), ERROR_SUCCESS);
  // The folder is swapped for a link to somewhere else before the next start.
  const fs::path outside = testkit::MakeTempDir("outside");
  Touch(outside / "f.log", "precious");
  fs::remove_all(m_dir / "logs");
  fs::create_directory_symlink(outside, m_dir / "logs");

  EXPECT_EQ(ProcessPendingFileOperations(), 0);
  EXPECT_EQ(Content(outside / "f.log"), "precious");
  EXPECT_FALSE(fs::exists(PendingOperationsFile()));
}

TEST(WildcardTest, MatchesLikeTheFolderListing) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* name;
    bool match;
  } cases[] = {
      {L"*.*", L"noext", true}, {L"*.log", L"a.log", true}, {L"*.log", L"a.log1", false},
      {L"a?c", L"abc", true},   {L"a?c", L"ac", false},     {L"*", L"", true},
      {L"Zrk*00?.log", L"ZrkReset002.log", true},
  };
  for (const auto& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << fs::path(c.pattern) << fs::path(c.name);
}

}  // namespace
}  // namespace resettool
