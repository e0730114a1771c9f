#include "common/log/debug_log_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/thread/current_thread.h"
#include "tests/testkit/test_root.h"

extern char** environ;

namespace common::log {
namespace {
namespace fs = std::filesystem;

constexpr const char* kChildVariable = "KS_DEBUG_LOG_CHILD";
constexpr int kLinesPerWriter = 200;

// A line of writer `w`: long enough that a torn write would show.
std::wstring WriterText(int w, int i) {
  return L"writer " + std::to_wstring(w) + L" line " + std::to_wstring(i) + L" " +
         std::wstring(100 + 20 * w, static_cast<wchar_t>(L'a' + w));
}

// The child side: this program started again with kChildVariable set to
// "<writer number> <file>"; it writes its lines and exits.
[[maybe_unused]] const int kChildRun = [] {
  const char* spec = std::getenv(kChildVariable);
  if (spec == nullptr) return 0;
  std::istringstream in(spec);
  int writer = 0;
  std::string file;
  in >> writer >> file;
  DebugLogFile log(file);
  for (int i = 0; i < kLinesPerWriter; ++i) log.Status(WriterText(writer, i));
  _exit(0);
}();

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file's lines, each without its CR LF. A line feed without a carriage
// return before it fails the test.
std::vector<std::string> StoredLines(const fs::path& file) {
  std::string all = ReadAll(file);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf = all.find('\n'); lf != std::string::npos; lf = all.find('\n', start)) {
    EXPECT_TRUE(lf > start && all[lf - 1] == '\r') << "bare line feed at " << lf;
    lines.push_back(all.substr(start, lf - start - 1));
    start = lf + 1;
  }
  EXPECT_EQ(start, all.size()) << "the file ends inside a line";
  return lines;
}

struct ParsedLine {
  std::string level;
  std::string text;
  long pid = 0;
  long tid = 0;
};

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

int Number(std::string_view s) { return std::stoi(std::string(s)); }

// Parses one stored line,
//   "MM/DD/YYYY hh:mm:ss:mmm -- <level>: <text> PROCESS_ID(<n>) THREAD_ID(<n>)",
// and fails the test when it does not have exactly that form.
ParsedLine Parse(const std::string& line) {
  ParsedLine parsed;
  std::string_view v(line);
  auto fail = [&](const char* what) {
    ADD_FAILURE() << what << " in line: " << line;
    return parsed;
  };
  // The stamp: fixed positions, two-digit fields zero-padded.
  if (v.size() < 27) return fail("too short");
  const char* kStamp = "99/99/9999 99:99:99:999 -- ";
  for (int i = 0; i < 27; ++i) {
    bool ok = kStamp[i] == '9' ? (v[i] >= '0' && v[i] <= '9') : v[i] == kStamp[i];
    if (!ok) return fail("bad time stamp");
  }
  int month = Number(v.substr(0, 2)), day = Number(v.substr(3, 2)), hour = Number(v.substr(11, 2));
  int minute = Number(v.substr(14, 2)), second = Number(v.substr(17, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return fail("time field out of range");
  }
  v.remove_prefix(27);
  std::size_t colon = v.find(": ");
  if (colon == std::string_view::npos) return fail("no level");
  parsed.level = std::string(v.substr(0, colon));
  if (parsed.level != "Status" && parsed.level != "Warning" && parsed.level != "Error" && parsed.level != "Fatal") {
    return fail("unknown level");
  }
  v.remove_prefix(colon + 2);
  std::size_t ids = v.rfind(" PROCESS_ID(");
  if (ids == std::string_view::npos) return fail("no process id");
  parsed.text = std::string(v.substr(0, ids));
  v.remove_prefix(ids + 12);
  std::size_t close = v.find(") THREAD_ID(");
  if (close == std::string_view::npos || !AllDigits(v.substr(0, close))) return fail("bad process id");
  parsed.pid = Number(v.substr(0, close));
  v.remove_prefix(close + 12);
  if (v.empty() || v.back() != ')' || !AllDigits(v.substr(0, v.size() - 1))) return fail("bad thread id");
  parsed.tid = Number(v.substr(0, v.size() - 1));
  return parsed;
}

TEST(DebugLogFileTest, WritesEachLevelInTheLineForm) {
  fs::path file = testkit::MakeTempDir("debuglog") / "debug.log";
  DebugLogFile log(file);
  log.Status(L"started");
  log.StatusDetail(L"loaded", L"");
  log.StatusDetail(L"loaded", L"settings");
  log.Warning(L"100% %s %d %n");  // the text is never a format
  log.Error(L"open failed", 5);
  log.Error(L"denied", 0x8007000Eu);
  log.Fatal(L"caf\u00e9 \u4e2d\u6587");

  struct Expected {
    const char* level;
    const char* text;
  } expected[] = {
      {"Status", "started"},
      {"Status", "loaded. . "},
      {"Status", "loaded. settings. "},
      {"Warning", "100% %s %d %n"},
      {"Error", "open failed. 00000005."},
      {"Error", "denied. 8007000e."},
      {"Fatal", "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87"},
  };
  std::vector<std::string> lines = StoredLines(file);
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ParsedLine p = Parse(lines[i]);
    EXPECT_EQ(p.level, expected[i].level);
    EXPECT_EQ(p.text, expected[i].text);
    EXPECT_EQ(p.pid, static_cast<long>(platform::GetCurrentProcessId()));
    EXPECT_EQ(p.tid, static_cast<long>(platform::GetCurrentThreadId()));
  }
}

TEST(DebugLogFileTest, LineFeedsInsideTheTextAreStoredAsCrLf) {
  fs::path file = testkit::MakeTempDir("debuglog-lf") / "debug.log";
  DebugLogFile log(file);
  log.Status(L"one\ntwo");
  std::string all = ReadAll(file);
  EXPECT_NE(all.find("Status: one\r\ntwo PROCESS_ID("), std::string::npos) << all;
  EXPECT_EQ(all.substr(all.size() - 2), "\r\n");
}

TEST(DebugLogFileTest, DropsLinesUntilTheFolderExistsThenAppends) {
  fs::path folder = testkit::MakeTempDir("debuglog-late") / "app-support";
  fs::path file = folder / "debug.log";
  DebugLogFile log(file);
  log.Status(L"lost");
  EXPECT_FALSE(fs::exists(folder)) << "the log must not make its folder";
  fs::create_directories(folder);
  log.Status(L"kept");
  std::vector<std::string> lines = StoredLines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Parse(lines[0]).text, "kept");
}

TEST(DebugLogFileTest, NeverWritesThroughASymbolicLink) {
  fs::path dir = testkit::MakeTempDir("debuglog-link");
  std::ofstream(dir / "elsewhere") << "precious";
  fs::create_symlink(dir / "elsewhere", dir / "debug.log");
  DebugLogFile log(dir / "debug.log");
  log.Fatal(L"must not land anywhere");
  EXPECT_EQ(ReadAll(dir / "elsewhere"), "precious");
}

TEST(DebugLogFileTest, ThreadsAndProcessesNeverTearALine) {
  fs::path file = testkit::MakeTempDir("debuglog-many") / "debug.log";
  constexpr int kThreads = 4;
  constexpr int kProcesses = 3;

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildVariable) + "=" + std::to_string(kThreads + p) + " " + file.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
    children.push_back(pid);
  }
  {
    DebugLogFile log(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLinesPerWriter; ++i) log.Status(WriterText(t, i));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::map<std::string, int> seen;
  std::vector<std::string> lines = StoredLines(file);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>((kThreads + kProcesses) * kLinesPerWriter));
  for (const auto& line : lines) {
    ParsedLine p = Parse(line);
    ++seen[p.text];
  }
  for (int w = 0; w < kThreads + kProcesses; ++w) {
    for (int i = 0; i < kLinesPerWriter; ++i) {
      std::wstring text = WriterText(w, i);
      EXPECT_EQ(seen[std::string(text.begin(), text.end())], 1) << "writer " << w << " line " << i;
    }
  }
}

TEST(DebugLogFileTest, InstanceIsOneObjectOnTheFixedFile) {
  fs::path file = DebugLogFile::DefaultPath();
  EXPECT_EQ(file.filename(), "nrvLookwardDEBUG1.log");
  EXPECT_EQ(file.parent_path().filename(), "app-support");
  EXPECT_EQ(file.parent_path().parent_path().filename(), "Brackwater");
  EXPECT_EQ(file.string().rfind(testkit::TestRoot().string(), 0), 0u) << "must stay under the test root";
  fs::create_directories(file.parent_path());

  constexpr int kThreads = 8;
  std::vector<DebugLogFile*> instances(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&instances, t] { instances[t] = &DebugLogFile::Instance(); });
  }
  for (auto& thread : threads) thread.join();
  for (DebugLogFile* instance : instances) EXPECT_EQ(instance, instances[0]);

  DebugLogFile::Instance().Warning(L"from the instance");
  std::vector<std::string> lines = StoredLines(file);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Parse(lines.back()).text, "from the instance");
}

}  // namespace
}  // namespace common::log
