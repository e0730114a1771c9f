#include "platform/logfile/append_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

void WriteAll(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AppendFileTest, CreatesAndAppendsAfterExistingContent) {
  fs::path file = testkit::MakeTempDir("append") / "log";
  std::ofstream(file, std::ios::binary) << "old\n";
  AppendFile out;
  ASSERT_TRUE(out.Open(file));
  EXPECT_TRUE(out.Append("one\n"));
  // Even a writer that moved the offset cannot make us overwrite.
  std::fstream(file, std::ios::in | std::ios::out | std::ios::binary).seekp(0);
  EXPECT_TRUE(out.Append(std::string("t\0o\n", 4)));
  EXPECT_EQ(ReadAll(file), std::string("old\none\nt\0o\n", 12));
  out.Close();
  EXPECT_FALSE(out.IsOpen());
  EXPECT_FALSE(out.Append("x"));
}

TEST(AppendFileTest, RefusesWhatIsNotAPlainFile) {
  fs::path dir = testkit::MakeTempDir("append-refuse");
  fs::path target = dir / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir / "link");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  AppendFile out;
  EXPECT_FALSE(out.Open(dir / "link"));
  EXPECT_FALSE(out.Open(dir / "fifo"));
  EXPECT_FALSE(out.Open(dir));
  EXPECT_FALSE(out.Open(dir / "missing-folder" / "log"));
  EXPECT_FALSE(out.IsOpen());
  EXPECT_EQ(ReadAll(target), "keep");
}

TEST(AppendFileTest, PrivateFileIsOwnersOnly) {
  fs::path dir = testkit::MakeTempDir("append-private");
  fs::path file = dir / "log";
  AppendFile out;
  ASSERT_TRUE(out.OpenPrivate(file));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  out.Close();
  fs::permissions(file, fs::perms(0664));  // readable by others: narrowed
  ASSERT_TRUE(out.OpenPrivate(file));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  out.Close();
  fs::create_symlink(file, dir / "link");
  EXPECT_FALSE(out.OpenPrivate(dir / "link"));
  // A second name: root's own file linked into a folder a user can write.
  const fs::path rootsOwn = testkit::MakeTempDir("append-elsewhere") / "shadow";
  std::ofstream(rootsOwn) << "root's secret\n";
  fs::permissions(rootsOwn, fs::perms(0640));
  ASSERT_EQ(link(rootsOwn.c_str(), (dir / "hardlink").c_str()), 0);
  EXPECT_FALSE(out.OpenPrivate(dir / "hardlink"));
  EXPECT_EQ(ReadAll(rootsOwn), "root's secret\n");
  ASSERT_EQ(stat(rootsOwn.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (geteuid() == 0) {
    // Another user's file would hand that user every line.
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(out.OpenPrivate(file));
  }
}

TEST(AppendFileTest, RecordsFromManyWritersStayWhole) {
  fs::path file = testkit::MakeTempDir("append-many") / "log";
  constexpr int kWriters = 8;
  constexpr int kRecords = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      AppendFile out;  // a file of its own, as another process would have
      ASSERT_TRUE(out.Open(file));
      std::string record(200 + w * 100, static_cast<char>('a' + w));
      record.push_back('\n');
      for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(out.Append(record));
    });
  }
  for (auto& t : writers) t.join();
  std::istringstream in(ReadAll(file));
  std::vector<int> counts(kWriters);
  std::string line;
  while (std::getline(in, line)) {
    ASSERT_FALSE(line.empty());
    int w = line[0] - 'a';
    ASSERT_GE(w, 0);
    ASSERT_LT(w, kWriters);
    ASSERT_EQ(line, std::string(200 + w * 100, line[0])) << "a record was torn";
    ++counts[w];
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(counts[w], kRecords);
}

TEST(AppendFileTest, TruncatesOnlyWhenAskedAndMeasuresItself) {
  fs::path dir = testkit::MakeTempDir("slf");
  fs::path file = dir / "a.log";
  WriteAll(file, "old;");

  AppendFile log;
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

TEST(AppendFileTest, RefusesAnythingButAPlainFileWithOrWithoutTruncation) {
  fs::path dir = testkit::MakeTempDir("slf");
  fs::path target = dir / "secret";
  WriteAll(target, "keep");
  fs::create_symlink(target, dir / "link.log");
  fs::create_symlink(dir / "nowhere", dir / "dangling.log");
  ASSERT_EQ(mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.log");

  for (const char* name : {"link.log", "dangling.log", "fifo.log", "folder.log"}) {
    for (bool truncate : {false, true}) {
      AppendFile log;
      EXPECT_FALSE(log.Open(dir / name, truncate)) << name << " truncate=" << truncate;
      EXPECT_FALSE(log.IsOpen());
    }
  }
  EXPECT_EQ(ReadAll(target), "keep");
  EXPECT_FALSE(fs::exists(dir / "nowhere")) << "a dangling link must not create its target";
}

TEST(AppendFileTest, IsAtTellsWhetherThePathStillNamesTheOpenFile) {
  fs::path dir = testkit::MakeTempDir("slf");
  fs::path file = dir / "a.log";
  AppendFile log;
  ASSERT_TRUE(log.Open(file, false));
  EXPECT_TRUE(log.IsAt(file));

  fs::rename(file, dir / "moved");
  EXPECT_FALSE(log.IsAt(file)) << "nothing at the path";
  EXPECT_TRUE(log.IsAt(dir / "moved"));

  WriteAll(file, "someone else's");
  EXPECT_FALSE(log.IsAt(file)) << "another file at the path";
}

TEST(AppendFileTest, ConcurrentAppendsOfSeparateDescriptorsStayWhole) {
  fs::path file = testkit::MakeTempDir("slf") / "a.log";
  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      AppendFile log;  // one descriptor each, as separate processes have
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

}  // namespace
}  // namespace platform
