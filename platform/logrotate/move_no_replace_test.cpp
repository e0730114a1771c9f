#include "platform/logrotate/move_no_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testkit/test_root.h"

namespace platform {
namespace {
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

TEST(MoveFileNoReplaceTest, NeverReplacesAnExistingName) {
  struct Case {
    const char* what;
    void (*makeTarget)(const fs::path&);
    MoveResult expected;
  };
  const Case cases[] = {
      {"free name", [](const fs::path&) {}, MoveResult::Moved},
      {"plain file", [](const fs::path& p) { WriteAll(p, "taken"); }, MoveResult::NameTaken},
      {"empty folder", [](const fs::path& p) { fs::create_directory(p); }, MoveResult::NameTaken},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "void", p); },
       MoveResult::NameTaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path dir = testkit::MakeTempDir("mv");
    fs::path from = dir / "log";
    fs::path to = dir / "logold0";
    WriteAll(from, "content");
    c.makeTarget(to);
    EXPECT_EQ(MoveFileNoReplace(from, to), c.expected);
    if (c.expected == MoveResult::Moved) {
      EXPECT_FALSE(fs::exists(from));
      EXPECT_EQ(ReadAll(to), "content");
    } else {
      EXPECT_EQ(ReadAll(from), "content");
      EXPECT_TRUE(fs::exists(fs::symlink_status(to)));
      EXPECT_FALSE(fs::exists(dir / "void"));
      if (fs::is_regular_file(fs::symlink_status(to))) {
        EXPECT_EQ(ReadAll(to), "taken");
      }
    }
  }
}

TEST(MoveFileNoReplaceTest, MissingSourceFails) {
  fs::path dir = testkit::MakeTempDir("mv");
  EXPECT_EQ(MoveFileNoReplace(dir / "absent", dir / "to"), MoveResult::Failed);
  EXPECT_FALSE(fs::exists(dir / "to"));
}

}  // namespace
}  // namespace platform
