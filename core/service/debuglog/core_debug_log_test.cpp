#include "core/service/debuglog/core_debug_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/service/helpers/core_registry.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/reg_key.h"
#include "tests/testkit/test_root.h"

namespace core::service {
namespace {
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "MM/DD/YYYY hh:mm:ss:mmm -- " with the month first (a "#" is a digit).
bool HasStamp(const std::string& line) {
  const std::string form = "##/##/#### ##:##:##:### -- ";
  if (line.size() < form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] == '#' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i]) return false;
  }
  const int month = std::stoi(line.substr(0, 2));
  const int day = std::stoi(line.substr(3, 2));
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && line.substr(6, 2) == "20";
}

// " PROCESS_ID(<n>) THREAD_ID(<n>)" and CR at the end of a line read by getline.
bool HasIds(const std::string& line) {
  const std::size_t p = line.rfind(" PROCESS_ID(");
  const std::size_t t = line.rfind(") THREAD_ID(");
  if (p == std::string::npos || t == std::string::npos || t < p) return false;
  auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  return digits(line.substr(p + 12, t - p - 12)) && line.size() >= t + 14 &&
         line.compare(line.size() - 2, 2, ")\r") == 0 && digits(line.substr(t + 12, line.size() - t - 14));
}

void SetLogLevel(DWORD level) { WriteRegistryDWORD(kCoreLoggingKey, kCoreLogLevelValue, level); }

class CoreDebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(0);
    m_dir = testkit::MakeTempDir("corelog");
    m_file = m_dir / kCoreDebugLogName;
  }
  void TearDown() override { SetLogLevel(0); }

  fs::path m_dir;
  fs::path m_file;
};

TEST_F(CoreDebugLogTest, WritesOnlyWhileLogLevelIsSet) {
  DeleteRegistryValue(kCoreLoggingKey, kCoreLogLevelValue);
  EXPECT_FALSE(IsCoreLogLevelSet());  // a missing value counts as 0
  CCoreDebugLog log(m_file);
  log.LogStatus(L"dropped");
  log.LogError(L"dropped", 1);
  EXPECT_FALSE(fs::exists(m_file));

  SetLogLevel(1);
  EXPECT_TRUE(IsCoreLogLevelSet());
  log.LogStatus(L"one");
  SetLogLevel(0);
  log.LogStatus(L"stopped at once");
  SetLogLevel(7);  // any nonzero value
  log.LogStatus(L"two");

  const std::string text = ReadAll(m_file);
  EXPECT_NE(text.find("-- Status: one PROCESS_ID("), std::string::npos);
  EXPECT_NE(text.find("-- Status: two PROCESS_ID("), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(text.find("stopped"), std::string::npos);
}

// The level is kept in memory; whatever way the setting changes, the next
// call after the write must see it, also when the key itself comes and goes.
TEST_F(CoreDebugLogTest, KeptLevelFollowsEveryChangeAtOnce) {
  const std::wstring logging = L"Software\\Brackwater\\Logging";
  auto deleteTree = [](const std::wstring& path) {
    const std::size_t cut = path.rfind(L'\\');
    platform::registry::RegKey parent;
    ASSERT_EQ(parent.Open(HKEY_LOCAL_MACHINE, path.substr(0, cut), KEY_ALL_ACCESS), ERROR_SUCCESS);
    RegDeleteTreeW(parent.get(), path.substr(cut + 1).c_str());
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool set;
  } const steps[] = {
      {"no Logging key at all", [&] { deleteTree(logging); }, false},
      {"value written, key made with it", [] { SetLogLevel(1); }, true},
      {"value zero", [] { SetLogLevel(0); }, false},
      {"value back on", [] { SetLogLevel(2); }, true},
      {"value deleted", [] { DeleteRegistryValue(kCoreLoggingKey, kCoreLogLevelValue); }, false},
      {"on again", [] { SetLogLevel(1); }, true},
      {"its key deleted", [&] { deleteTree(std::wstring(kCoreLoggingKey)); }, false},
      {"key made empty", [] {
         platform::registry::RegKey key;
         key.Create(HKEY_LOCAL_MACHINE, kCoreLoggingKey);
       }, false},
      {"on once more", [] { SetLogLevel(5); }, true},
      {"parent deleted", [&] { deleteTree(logging); }, false},
      {"written by another thread", [] { std::thread([] { SetLogLevel(1); }).join(); }, true},
      {"cleared by another thread", [] { std::thread([] { SetLogLevel(0); }).join(); }, false},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(IsCoreLogLevelSet(), step.set) << step.what;
    EXPECT_EQ(IsCoreLogLevelSet(), step.set) << step.what << " (asked again)";
  }
}

TEST_F(CoreDebugLogTest, LineFormatAndTags) {
  SetLogLevel(1);
  CCoreDebugLog log(m_file);
  log.LogStatus(L"CPyrolithPlugin::Start()");
  log.LogError(L"Open failed", 0x80004005u);
  log.LogStatusDetail(L"Connection: ", L"detail");
  log.LogWarning(L"w");
  log.LogFatal(L"f");
  log.LogStatus(L"caf\x00E9 \x20AC");
  log.LogStatus(L"two\nlines");

  const std::string text = ReadAll(m_file);
  std::istringstream lines(text);
  std::string first;
  std::getline(lines, first);
  EXPECT_TRUE(HasStamp(first)) << first;
  EXPECT_TRUE(HasIds(first)) << first;
  EXPECT_EQ(first.substr(27, 8), "Status: ");
  for (const char* piece : {
           "-- Status: CPyrolithPlugin::Start() PROCESS_ID(",
           "-- Error: Open failed. 80004005. PROCESS_ID(",
           "-- Status: Connection: . detail.  PROCESS_ID(",
           "-- Warning: w PROCESS_ID(",
           "-- Fatal: f PROCESS_ID(",
           "-- Status: caf\xC3\xA9 \xE2\x82\xAC PROCESS_ID(",  // UTF-8, no byte-order mark
           "-- Status: two\r\nlines PROCESS_ID(",
       }) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  }
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
}

TEST_F(CoreDebugLogTest, LinesOfManyThreadsStayWhole) {
  SetLogLevel(1);
  CCoreDebugLog log(m_file);
  constexpr int kThreads = 6;
  constexpr int kLines = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.LogStatus(L"thread " + std::to_wstring(t) + L" line " + std::to_wstring(i));
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(ReadAll(m_file));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(HasStamp(line) && HasIds(line)) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(CoreDebugLogTest, FileIsPrivateAndNeverASymlink) {
  SetLogLevel(1);
  {
    CCoreDebugLog log(m_file);  // opened at once when logging is on
    EXPECT_TRUE(fs::exists(m_file));
    log.LogStatus(L"secret request head");
  }
  struct stat st {};
  ASSERT_EQ(stat(m_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file that others could read is narrowed before the next line.
  fs::permissions(m_file, fs::perms(0644));
  {
    CCoreDebugLog log(m_file);
    log.LogStatus(L"more");
  }
  ASSERT_EQ(stat(m_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path target = m_dir / "elsewhere";
  std::ofstream(target) << "keep";
  const fs::path link = m_dir / "linked.log";
  fs::create_symlink(target, link);
  CCoreDebugLog linked(link);
  linked.LogStatus(L"must not land in the target");
  EXPECT_FALSE(linked.OpenLogFile());
  EXPECT_EQ(ReadAll(target), "keep");
}

TEST_F(CoreDebugLogTest, MissingFolderDropsLinesUntilItAppears) {
  SetLogLevel(1);
  const fs::path folder = m_dir / "app-support";
  CCoreDebugLog log(folder / kCoreDebugLogName);
  log.LogStatus(L"dropped");
  EXPECT_FALSE(fs::exists(folder));  // never made by the log
  fs::create_directory(folder);
  log.LogStatus(L"kept");
  const std::string text = ReadAll(folder / kCoreDebugLogName);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("kept"), std::string::npos);
}

TEST_F(CoreDebugLogTest, UsersLogMakesItsPrivateFolder) {
  SetLogLevel(1);
  const fs::path folder = m_dir / "state" / "app-support";
  CCoreDebugLog log(folder / kCoreDebugLogName, /*makeFolder=*/true);
  log.LogStatus(L"from a user's program");
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(ReadAll(folder / kCoreDebugLogName).find("from a user's program"), std::string::npos);
}

TEST_F(CoreDebugLogTest, FileOfRootAndOfOtherUsers) {
  EXPECT_EQ(CoreDebugLogPath(0),
            platform::folders::CommonAppData() / "Brackwater" / "app-support" / "nrvbkwcoreDEBUG.log");
  EXPECT_EQ(CoreDebugLogPath(1000), platform::folders::UserStateFolder(1000) / "app-support" / "nrvbkwcoreDEBUG.log");
}

// A line written late (a callback during or after the stop) must neither
// make a log nobody closes nor reopen the closed file.
TEST_F(CoreDebugLogTest, OnlyCreateMakesTheLogAndItsDestroyClosesItForHolders) {
  SetLogLevel(1);
  fs::create_directories(CoreDebugLogPath(platform::folders::CurrentUid()).parent_path());
  CCoreDebugLog::DestroyInstance();
  EXPECT_EQ(CCoreDebugLog::Current(), nullptr);
  CCoreDebugLog::CurrentOrDropping()->LogStatus(L"before create");
  EXPECT_EQ(CCoreDebugLog::Current(), nullptr);

  std::shared_ptr<CCoreDebugLog> held = CCoreDebugLog::Create();
  EXPECT_EQ(held, CCoreDebugLog::Create());
  EXPECT_EQ(held, CCoreDebugLog::Current());
  EXPECT_EQ(held, CCoreDebugLog::CurrentOrDropping());
  held->LogStatus(L"while open");
  CCoreDebugLog::DestroyInstance();
  EXPECT_EQ(CCoreDebugLog::Current(), nullptr);
  held->LogStatus(L"after destroy");
  CCoreDebugLog::CurrentOrDropping()->LogStatus(L"after destroy too");

  std::shared_ptr<CCoreDebugLog> fresh = CCoreDebugLog::Create();
  EXPECT_NE(fresh, held);
  fresh->LogStatus(L"new instance");
  const std::string text = ReadAll(fresh->path());
  EXPECT_EQ(text.find("before create"), std::string::npos) << text;
  EXPECT_NE(text.find("while open"), std::string::npos) << text;
  EXPECT_EQ(text.find("after destroy"), std::string::npos) << text;
  EXPECT_NE(text.find("new instance"), std::string::npos) << text;
  CCoreDebugLog::DestroyInstance();
}

// A user who could switch the core's log on filled the disk at 2 MB a
// second: the log never grows past twice its limit, and says where it went.
TEST_F(CoreDebugLogTest, StaysUnderItsLimitBySettingTheFullFileAside) {
  SetLogLevel(1);
  constexpr std::int64_t kLimit = 4096;
  const fs::path old = fs::path(m_file.string() + ".old");
  {
    CCoreDebugLog log(m_file, false, kLimit);
    const std::wstring text(100, L'x');
    for (int i = 0; i < 200; ++i) log.LogStatus(L"line " + std::to_wstring(i) + L" " + text);
    EXPECT_LT(static_cast<std::int64_t>(fs::file_size(m_file)), kLimit + 512);
    EXPECT_LT(static_cast<std::int64_t>(fs::file_size(old)), kLimit + 512);
    const std::string setAside = ReadAll(old);
    EXPECT_NE(setAside.find("has reached its limit of 4096 bytes; it goes on in a new nrvbkwcoreDEBUG.log"),
              std::string::npos);
    const std::string current = ReadAll(m_file);
    EXPECT_NE(current.find("The earlier lines are in nrvbkwcoreDEBUG.log.old"), std::string::npos);
    EXPECT_NE(current.find("line 199 "), std::string::npos);
  }
  // A file left over its limit by an earlier run is set aside at the start.
  {
    std::ofstream grow(m_file, std::ios::app);
    grow << std::string(kLimit, 'y');
  }
  CCoreDebugLog again(m_file, false, kLimit);
  again.LogStatus(L"after restart");
  EXPECT_LT(static_cast<std::int64_t>(fs::file_size(m_file)), 1024);
  EXPECT_NE(ReadAll(m_file).find("after restart"), std::string::npos);

  // Where the full file cannot be set aside, logging stops with a line.
  fs::remove(old);
  fs::create_directory(old);
  fs::create_directory(old / "keep");
  CCoreDebugLog stuck(m_file, false, kLimit);
  for (int i = 0; i < 100; ++i) stuck.LogStatus(L"stuck " + std::to_wstring(i) + L" " + std::wstring(100, L'z'));
  const std::string last = ReadAll(m_file);
  EXPECT_NE(last.find("cannot be set aside; logging stops"), std::string::npos);
  EXPECT_EQ(last.find("stuck 99 "), std::string::npos);
  EXPECT_LT(static_cast<std::int64_t>(fs::file_size(m_file)), kLimit + 512);
}

}  // namespace
}  // namespace core::service
