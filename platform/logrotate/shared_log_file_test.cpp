#include "platform/logrotate/shared_log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/logrotate/move_no_replace.h"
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

TEST(SharedLogFileTest, AppendsAtTheEndAndTruncatesOnlyWhenAsked) {
  fs::path dir = testkit::MakeTempDir("slf");
  fs::path file = dir / "a.log";
  WriteAll(file, "old;");

  SharedLogFile log;
  ASSERT_TRUE(log.Open(file, false));
  EXPECT_EQ(log.Size(), 4);
  EXPECT_TRUE(log.Append("new;"));
  EXPECT_EQ(log.Size(), 8);
  EXPECT_EQ(ReadAll(file), "old;new;");

  ASSERT_TRUE(log.Open(file, true));
  EXPECT_EQ(log.Size(), 0);
  EXPECT_TRUE(log.Append("x"));
  EXPECT_EQ(ReadAll(file), "x");

  EXPECT_FALSE(log.Append("")) << "an empty record writes nothing";
  log.Close();
  EXPECT_FALSE(log.IsOpen());
  EXPECT_FALSE(log.Append("y"));
  EXPECT_EQ(log.Size(), -1);
  EXPECT_EQ(ReadAll(file), "x");
}

TEST(SharedLogFileTest, RefusesAnythingButAPlainFile) {
  fs::path dir = testkit::MakeTempDir("slf");
  fs::path target = dir / "secret";
  WriteAll(target, "keep");
  fs::create_symlink(target, dir / "link.log");
  fs::create_symlink(dir / "nowhere", dir / "dangling.log");
  ASSERT_EQ(mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.log");

  for (const char* name : {"link.log", "dangling.log", "fifo.log", "folder.log"}) {
    for (bool truncate : {false, true}) {
      SharedLogFile log;
      EXPECT_FALSE(log.Open(dir / name, truncate)) << name << " truncate=" << truncate;
      EXPECT_FALSE(log.IsOpen());
    }
  }
  EXPECT_EQ(ReadAll(target), "keep");
  EXPECT_FALSE(fs::exists(dir / "nowhere")) << "a dangling link must not create its target";
}

TEST(SharedLogFileTest, IsAtTellsWhetherThePathStillNamesTheOpenFile) {
  fs::path dir = testkit::MakeTempDir("slf");
  fs::path file = dir / "a.log";
  SharedLogFile log;
  ASSERT_TRUE(log.Open(file, false));
  EXPECT_TRUE(log.IsAt(file));

  ASSERT_EQ(MoveFileNoReplace(file, dir / "moved"), MoveResult::Moved);
  EXPECT_FALSE(log.IsAt(file)) << "nothing at the path";
  EXPECT_TRUE(log.IsAt(dir / "moved"));

  WriteAll(file, "someone else's");
  EXPECT_FALSE(log.IsAt(file)) << "another file at the path";
}

TEST(SharedLogFileTest, ConcurrentAppendsStayWhole) {
  fs::path file = testkit::MakeTempDir("slf") / "a.log";
  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SharedLogFile log;  // one descriptor each, as separate processes have
      ASSERT_TRUE(log.Open(file, false));
      std::string record(500 + t * 37, static_cast<char>('a' + t));
      record += '\n';
      for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(log.Append(record));
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream in(ReadAll(file));
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_FALSE(line.empty());
    int t = line[0] - 'a';
    ASSERT_EQ(line, std::string(500 + t * 37, line[0])) << "torn record " << count;
  }
  EXPECT_EQ(count, kThreads * kRecords);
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
