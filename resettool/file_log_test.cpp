#include "resettool/file_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/read_file.h"
#include "platform/text/codec.h"
#include "resettool/log_line.h"
#include "resettool/profile_file.h"
#include "resettool/protected_profile.h"

namespace resettool {
namespace {

namespace fs = std::filesystem;

std::string FileBytes(const fs::path& file) { return platform::ReadFileToString(file, 1 << 20).value_or(""); }

std::wstring LogText(const fs::path& file) {
  const std::string bytes = FileBytes(file);
  if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return L"<no byte-order mark>";
  return platform::text::Utf16LeToWide(std::string_view(bytes).substr(2));
}

class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code error;
    fs::remove_all(LogBaseFolder(), error);
    fs::remove_all(LogBaseFolder().parent_path(), error);
  }
  void TearDown() override {
    if (m_log != nullptr) m_log->Release();
  }
  CNvFileLog* OpenLog(const wchar_t* name = L"ZrkReset") {
    CNvLog* log = nullptr;
    EXPECT_EQ(CreateNvFileLog(name, nullptr, nullptr, &log), ERROR_SUCCESS);
    m_log = static_cast<CNvFileLog*>(log);
    return m_log;
  }
  static void SetCommon(const char* key, std::int32_t value) {
    fs::create_directories(LogBaseFolder());
    ProfileFile file(LogBaseFolder() / "log.ini");
    ASSERT_EQ(WriteProtectedNumber(kLogSettingsSection, key, value, file), ERROR_SUCCESS);
  }
  CNvFileLog* m_log = nullptr;
};

TEST_F(FileLogTest, DefaultsWriteInformationAndAboveIntoTheFirstFile) {
  CNvFileLog* log = OpenLog();
  EXPECT_EQ(log->LogFolder().filename(), log->LogFile(0).parent_path().filename());
  EXPECT_EQ(log->LogFolder().parent_path(), LogBaseFolder() / "ZrkReset");
  log->LogNormal("ZrkReset", "WinMain", 1, "normal %d\r\n", 1);
  log->LogWarning("ZrkReset", "WinMain", 2, "warning\r\n");
  log->LogInformation("ZrkReset", "WinMain", 3, "ZrkReset Version - %s\r\n", "2.0.111.0");
  log->LogError("ZrkReset", "WinMain", 4, "error");
  log->LogCritical("ZrkReset", "WinMain", 5, "critical\n");

  const std::wstring text = LogText(log->LogFile(0));
  EXPECT_EQ(text.find(L"normal"), std::wstring::npos);
  EXPECT_EQ(text.find(L"warning"), std::wstring::npos);
  EXPECT_NE(text.find(L" -- (Information) ["), std::wstring::npos) << text;
  EXPECT_NE(text.find(L"] ZrkReset Version - 2.0.111.0\r\n"), std::wstring::npos) << text;
  EXPECT_NE(text.find(L" -- (Error) "), std::wstring::npos);
  EXPECT_NE(text.find(L"] error\r\n"), std::wstring::npos);  // CR LF added
  EXPECT_NE(text.find(L"] critical\n"), std::wstring::npos);  // already ends a line
  EXPECT_EQ(text.find(L"critical\n\r\n"), std::wstring::npos);
  EXPECT_FALSE(fs::exists(log->LogFile(1)));
  EXPECT_TRUE(log->IsSeverityEnabled(3));
  EXPECT_FALSE(log->IsSeverityEnabled(2));
}

TEST_F(FileLogTest, OutOfRangeSettingIsRewrittenWithTheValueInEffect) {
  SetCommon("MaxEntries", 11);
  SetCommon("Severity", 1);
  CNvFileLog* log = OpenLog();
  EXPECT_EQ(log->MaxEntries(), 3u);
  EXPECT_EQ(log->Severity(), 1u);
  ProfileFile common(LogBaseFolder() / "log.ini");
  std::int32_t value = 0;
  ASSERT_TRUE(ReadProtectedNumber(kLogSettingsSection, "MaxEntries", common, &value));
  EXPECT_EQ(value, 3);
  bool enciphered = false;
  DWORD type = 0;
  DWORD size = 0;
  ASSERT_EQ(ReadProtectedProfileValue(kLogSettingsSection, "MaxEntries", &type, nullptr, &size, &enciphered, common),
            ERROR_SUCCESS);
  EXPECT_TRUE(enciphered);
  EXPECT_EQ(type, kProfileTypeNumber);
}

TEST_F(FileLogTest, TamperedSettingIsRefusedAndIgnored) {
  SetCommon("MaxEntries", 5);
  ProfileFile common(LogBaseFolder() / "log.ini");
  // Another value's bytes under the same header, with a good struct sum: only
  // the digest can tell.
  const std::uint8_t forged[4] = {0x10, 0x20, 0x30, 0x40};
  ASSERT_EQ(common.SetStruct(kLogSettingsSection, "MaxEntries", forged, 4), ERROR_SUCCESS);
  std::int32_t buffer = 0;
  DWORD size = 4;
  EXPECT_EQ(ReadProtectedProfileValue(kLogSettingsSection, "MaxEntries", nullptr, &buffer, &size, nullptr, common),
            ERROR_INVALID_DATA);
  CNvFileLog* log = OpenLog();
  EXPECT_EQ(log->MaxEntries(), kDefaultMaxEntries);
}

TEST_F(FileLogTest, FullFilesRotateThroughTheRingWithinTheirLimit) {
  SetCommon("MaxSize", 25600);
  CNvFileLog* log = OpenLog();
  ASSERT_EQ(log->MaxSize(), 25600u);
  const std::string message(200, 'x');
  // Enough lines to fill all three files and start on the first again.
  const std::size_t lineBytes = 2 * (message.size() + 60);
  ProfileFile own(log->OwnSettingsFile());
  std::int32_t last = -1;
  bool sawLast = false;
  for (int n = 0; n < 1000 && !(sawLast && last == 0); ++n) {
    ASSERT_EQ(log->WriteLine("ZrkReset", "Test", n, 3, message.c_str()), ERROR_SUCCESS);
    ReadProtectedNumber(kLogSettingsSection, "LastLogIdx", own, &last);
    sawLast = sawLast || last == 2;
  }
  ASSERT_TRUE(sawLast);
  EXPECT_EQ(last, 0);
  for (DWORD index = 0; index < 3; ++index) {
    const auto size = fs::file_size(log->LogFile(index));
    EXPECT_LE(size, 25600 + lineBytes) << index;
    EXPECT_EQ(FileBytes(log->LogFile(index)).compare(0, 2, "\xFF\xFE"), 0) << index;
  }
  EXPECT_LT(fs::file_size(log->LogFile(0)), 25600u);  // the fresh one
  EXPECT_FALSE(fs::exists(log->LogFile(3)));
}

TEST_F(FileLogTest, StoredIndexBeyondTheRingStartsAFreshFirstFile) {
  CNvFileLog* log = OpenLog();
  fs::create_directories(log->LogFolder());
  std::ofstream(log->LogFile(0)) << "old content";
  ProfileFile own(log->OwnSettingsFile());
  ASSERT_EQ(WriteProtectedNumber(kLogSettingsSection, "LastLogIdx", 7, own), ERROR_SUCCESS);
  ASSERT_EQ(log->WriteLine("f", "op", 1, 3, "hello"), ERROR_SUCCESS);
  EXPECT_EQ(LogText(log->LogFile(0)).find(L"old content"), std::wstring::npos);
  std::int32_t last = -1;
  ASSERT_TRUE(ReadProtectedNumber(kLogSettingsSection, "LastLogIdx", own, &last));
  EXPECT_EQ(last, 0);
}

TEST_F(FileLogTest, RotationNeverWritesThroughALink) {
  SetCommon("MaxSize", 25600);
  CNvFileLog* log = OpenLog();
  fs::create_directories(log->LogFolder());
  std::ofstream(log->LogFile(0)) << std::string(25600, 'a');
  const fs::path outside = LogBaseFolder().parent_path().parent_path() / "outside.txt";
  std::ofstream(outside) << "precious";
  fs::create_symlink(outside, log->LogFile(1));
  EXPECT_NE(log->WriteLine("f", "op", 1, 3, "next"), ERROR_SUCCESS);
  EXPECT_EQ(FileBytes(outside), "precious");
  fs::remove(outside);
}

TEST_F(FileLogTest, FolderThatCannotBeMadeSwitchesTheLoggerOff) {
  // A file where the log's base folder should be, that cannot make way: a
  // link is never removed or followed.
  fs::create_directories(LogBaseFolder().parent_path().parent_path());
  fs::create_symlink("/nonexistent-target", LogBaseFolder().parent_path());
  CNvFileLog* log = OpenLog();
  EXPECT_EQ(log->WriteLine("f", "op", 1, 3, "one"), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(log->Enabled());
  EXPECT_EQ(log->WriteLine("f", "op", 1, 5, "two"), ERROR_INVALID_PARAMETER);
  log->LogCritical("f", "op", 1, "three");
  fs::remove(LogBaseFolder().parent_path());
}

TEST_F(FileLogTest, OpenCloseAndCreateReportTheirCodes) {
  CNvFileLog* log = OpenLog();
  EXPECT_EQ(log->Open(L"ZrkReset", nullptr, nullptr), kErrorLogAlreadyOpen);
  EXPECT_EQ(log->Close(), ERROR_SUCCESS);
  EXPECT_EQ(log->Close(), kErrorLogNotOpen);
  EXPECT_EQ(log->Open(nullptr, nullptr, L"s"), ERROR_SUCCESS);
  EXPECT_EQ(log->LogFile(2).filename().wstring().substr(log->LogFile(2).filename().wstring().size() - 9),
            L"_s002.log");
  CNvLog* other = nullptr;
  EXPECT_EQ(CreateNvFileLog(L"", nullptr, nullptr, &other), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateNvFileLog(nullptr, nullptr, L"", &other), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateNvFileLog(nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(log->AddRef(), 2);
  EXPECT_EQ(log->Release(), 1);
}

TEST(LogLineTest, FormatsTheClockSeverityAndBlocks) {
  struct Case {
    WORD hour, minute;
    int severity;
    DWORD options;
    const char* message;
    std::string expected;
  } cases[] = {
      {0, 5, 3, 0, "m\r\n", "01/02/2026 12:05:09 AM -- (Information) m\r\n"},
      {13, 7, 4, 0, "m", "01/02/2026 01:07:09 PM -- (Error) m\r\n"},
      {12, 0, 9, 0, "m\n", "01/02/2026 12:00:09 PM -- () m\n"},
      {9, 30, 1, kLogModule | kLogProcessThread | kLogSourceLine | kLogOperation, "m",
       "01/02/2026 09:30:09 AM -- (Normal) [   ZrkReset.exe] [PID:   42 TID:    7] [            ZrkReset:   12] "
       "[                                 WinMain()] m\r\n"},
      {9, 30, 2, kLogModule | kLogSourceLine, "m", "01/02/2026 09:30:09 AM -- (Warning) [   ZrkReset.exe]  m\r\n"},
  };
  for (const auto& c : cases) {
    LogLineContext context;
    context.time = SYSTEMTIME{2026, 1, 5, 2, c.hour, c.minute, 9, 0};
    context.severity = c.severity;
    context.options = c.options;
    context.processId = 42;
    context.threadId = 7;
    context.moduleName = "ZrkReset.exe";
    context.sourceFile = c.options & kLogOperation ? "src\\ZrkReset" : "";
    context.operation = "WinMain";
    context.line = 12;
    EXPECT_EQ(FormatLogLine(context, c.message), c.expected);
  }
}

}  // namespace
}  // namespace resettool
