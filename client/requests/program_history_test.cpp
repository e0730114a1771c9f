#include "client/requests/program_history.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/filestore/file_store.h"
#include "platform/text/codec.h"
#include "tests/testkit/test_root.h"

namespace client::requests {
namespace {

constexpr wchar_t kMark = L'\u00FF';

std::wstring Line(const std::wstring& description, const std::wstring& path, std::uint32_t time) {
  return description + kMark + path + kMark + std::to_wstring(time);
}

class ProgramHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { m_file = testkit::MakeTempDir("history") / "programs.dat"; }

  ProgramHistoryFile History() {
    return ProgramHistoryFile(m_file, [this] { return m_clock; });
  }

  void WriteLines(const std::wstring& text) {
    ASSERT_TRUE(platform::filestore::ReplaceFileAtomically(m_file, platform::text::WideToUtf16Le(text)));
  }

  std::filesystem::path m_file;
  std::uint32_t m_clock = 100;
};

TEST_F(ProgramHistoryTest, ReportsReplaceTheirLineOrAppendOne) {
  ProgramHistoryFile history = History();
  ASSERT_TRUE(history.RecordProgram(L"Browser", L"/usr/bin/firefox"));
  m_clock = 200;
  ASSERT_TRUE(history.RecordProgram(L"Chat", L"/usr/bin/pidgin"));
  m_clock = 300;
  // Same description and path in other letter case: the time changes in place.
  ASSERT_TRUE(history.RecordProgram(L"BROWSER", L"/USR/bin/firefox"));
  // Same path, other description: a new line.
  ASSERT_TRUE(history.RecordProgram(L"Other", L"/usr/bin/firefox"));
  EXPECT_EQ(history.ReadLines(), (std::vector<std::wstring>{
                                     Line(L"BROWSER", L"/USR/bin/firefox", 300),
                                     Line(L"Chat", L"/usr/bin/pidgin", 200),
                                     Line(L"Other", L"/usr/bin/firefox", 300),
                                 }));
  // The file is UTF-16LE with bare line feeds.
  std::string bytes;
  ASSERT_TRUE(platform::filestore::ReadWholeFile(m_file, bytes));
  EXPECT_EQ(bytes.substr(0, 4), std::string("B\0R\0", 4));
  EXPECT_EQ(bytes.find(std::string("\r\0", 2)), std::string::npos);
}

TEST_F(ProgramHistoryTest, LinesWithoutAHeadAreDroppedAndOnlyTheFirstMatchIsStamped) {
  WriteLines(L"no mark line\n" + std::wstring(1, kMark) + L"5\n" + Line(L"A", L"/a", 1) + L"\n" +
             Line(L"A", L"/a", 2) + L"\n");
  ASSERT_TRUE(History().RecordProgram(L"a", L"/A"));
  EXPECT_EQ(History().ReadLines(), (std::vector<std::wstring>{Line(L"a", L"/A", 100), Line(L"A", L"/a", 2)}));
}

TEST_F(ProgramHistoryTest, SuiteAndSystemProgramsAreNotRecorded) {
  const struct {
    std::wstring path;
    bool excluded;
  } cases[] = {
      {L"ksd.exe", true},
      {L"KSD.EXE", true},
      {L"C:\\Windows\\explorer.exe", true},  // by file name as well as whole path
      {L"/opt/kinshield/bin/ksd", true},
      {L"/usr/bin/svchost.exe", true},
      {L"/usr/bin/firefox", false},
      {L"ksd.exe.bak", false},
      {L"notksd.exe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgramHistoryFile::IsExcludedProgram(c.path), c.excluded) << c.path;
  }
  ASSERT_TRUE(History().RecordProgram(L"client", L"/opt/kinshield/bin/ksd"));
  EXPECT_FALSE(std::filesystem::exists(m_file));
}

TEST_F(ProgramHistoryTest, LineFieldsReadAsTheViewerShowsThem) {
  const struct {
    std::wstring line, description, path;
    std::int64_t time;
  } cases[] = {
      {Line(L"d", L"/p", 42), L"d", L"/p", 42},
      {L"d" + std::wstring(1, kMark) + L"/p", L"d", L"", 0},  // one mark: no path
      {L"no marks", L"", L"", 0},
      {L"d" + std::wstring(1, kMark) + L"/p" + kMark + L"x" + kMark + L"-7", L"d", L"/p", -7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgramHistoryFile::GetLineDescription(c.line), c.description) << c.line.size();
    EXPECT_EQ(ProgramHistoryFile::GetLinePath(c.line), c.path) << c.line.size();
    EXPECT_EQ(ProgramHistoryFile::GetLineTime(c.line), c.time) << c.line.size();
  }
  // A time too long for 64 bits wraps; it never overflows a signed number.
  ProgramHistoryFile::GetLineTime(L"d\u00FF/p\u00FF99999999999999999999999");
}

// The clients of two users report at the same time: every report survives,
// and a reader never sees a torn file.
TEST_F(ProgramHistoryTest, TwoProcessesReportingAtOnceLoseNothing) {
  constexpr int kReports = 1000;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      ProgramHistoryFile history(m_file, [] { return 7u; });
      bool ok = true;
      for (int i = 0; i < kReports; ++i) {
        ok = history.RecordProgram(L"p" + std::to_wstring(p), L"/bin/" + std::to_wstring(i)) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  // Read while they write: every complete read is whole lines.
  ProgramHistoryFile reader(m_file);
  for (int reads = 0; reads < 50; ++reads) {
    std::string bytes;
    if (!platform::filestore::ReadWholeFile(m_file, bytes)) continue;
    ASSERT_EQ(bytes.size() % 2, 0u);
    if (!bytes.empty()) {
      ASSERT_EQ(bytes.substr(bytes.size() - 2), std::string("\n\0", 2));
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<std::wstring> lines = reader.ReadLines();
  EXPECT_EQ(lines.size(), 2u * kReports);
  std::set<std::wstring> unique(lines.begin(), lines.end());
  EXPECT_EQ(unique.size(), 2u * kReports);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kReports; i += 111) {
      EXPECT_TRUE(unique.count(Line(L"p" + std::to_wstring(p), L"/bin/" + std::to_wstring(i), 7))) << p << " " << i;
    }
  }
}

}  // namespace
}  // namespace client::requests
