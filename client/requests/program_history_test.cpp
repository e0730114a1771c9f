#include "client/requests/program_history.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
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
  // The file is UTF-16LE with bare line feeds; a report appended its line.
  std::string bytes;
  ASSERT_TRUE(platform::filestore::ReadWholeFile(m_file, bytes));
  EXPECT_EQ(bytes.substr(0, 4), std::string("B\0r\0", 4));
  EXPECT_EQ(bytes.find(std::string("\r\0", 2)), std::string::npos);
  EXPECT_EQ(platform::text::Utf16LeToWide(bytes).substr(bytes.size() / 2 - 4), std::wstring(L"300\n"));
}

// Each program is read once, at the place of its first line, with its last
// line's text and time; lines without a head are left out.
TEST_F(ProgramHistoryTest, LinesWithoutAHeadAreLeftOutAndEachProgramIsReadOnce) {
  WriteLines(L"no mark line\n" + std::wstring(1, kMark) + L"5\n" + Line(L"A", L"/a", 1) + L"\n" +
             Line(L"B", L"/b", 1) + L"\n" + Line(L"A", L"/a", 2) + L"\n");
  ASSERT_TRUE(History().RecordProgram(L"a", L"/A"));
  EXPECT_EQ(History().ReadLines(), (std::vector<std::wstring>{Line(L"a", L"/A", 100), Line(L"B", L"/b", 1)}));
}

// A program name is outside input: line feeds, carriage returns and the
// field mark in it are stored as visible characters, so it stays one line
// of three fields however it is written.
TEST_F(ProgramHistoryTest, ANameCannotForgeLinesOrFields) {
  const std::wstring description = L"Game\nForged\u00FF/bin/fake\u00FF1\r";
  const std::wstring path = L"/tmp/a\nb\u00FF\x7F";
  ASSERT_TRUE(History().RecordProgram(description, path));
  const std::vector<std::wstring> lines = History().ReadLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ProgramHistoryFile::GetLineDescription(lines[0]), L"Game\u240AForged\uFFFD/bin/fake\uFFFD1\u240D");
  EXPECT_EQ(ProgramHistoryFile::GetLinePath(lines[0]), L"/tmp/a\u240Ab\uFFFD\u2421");
  EXPECT_EQ(ProgramHistoryFile::GetLineTime(lines[0]), 100);
  // The same report again is the same program.
  m_clock += ProgramHistoryFile::kRestampSeconds;
  ASSERT_TRUE(History().RecordProgram(description, path));
  EXPECT_EQ(History().ReadLines().size(), 1u);
}

// Every connection reports its program: repeats within a minute write
// nothing, and however many programs come, the file is compacted to the
// ones reported last.
TEST_F(ProgramHistoryTest, RepeatsWriteNothingAndTheFileStaysBounded) {
  ProgramHistoryFile history = History();
  ASSERT_TRUE(history.RecordProgram(L"Browser", L"/usr/bin/firefox"));
  const auto size = std::filesystem::file_size(m_file);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(history.RecordProgram(L"Browser", L"/usr/bin/firefox"));
  EXPECT_EQ(std::filesystem::file_size(m_file), size);

  const std::wstring folder = L"/opt/" + std::wstring(200, L'p') + L"/";
  const std::size_t programs = 3 * ProgramHistoryFile::kMaxPrograms;
  for (std::size_t i = 0; i < programs; ++i) {
    ++m_clock;
    ASSERT_TRUE(history.RecordProgram(L"tool", folder + std::to_wstring(i)));
  }
  const std::vector<std::wstring> lines = history.ReadLines();
  EXPECT_LE(lines.size(), 2 * ProgramHistoryFile::kMaxPrograms);
  EXPECT_LE(std::filesystem::file_size(m_file), 2 * ProgramHistoryFile::kMaxPrograms * 2 * (lines.at(0).size() + 1));
  EXPECT_EQ(ProgramHistoryFile::GetLinePath(lines.back()), folder + std::to_wstring(programs - 1));
  for (const std::wstring& line : lines) EXPECT_NE(ProgramHistoryFile::GetLinePath(line), L"/usr/bin/firefox");
}

// Makes `folder` root's and `group`'s, reachable by every user on its way
// down, as the data folder is for the members' clients.
bool ShareFolderWithGroup(const std::filesystem::path& folder, gid_t group) {
  for (std::filesystem::path p = folder; p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0011);
  }
  return ::chown(folder.c_str(), 0, group) == 0;
}

// A history and its lock file that an older client made for its own user
// alone (0644 under the umask) do not keep another member's programs out.
TEST_F(ProgramHistoryTest, AnotherMembersOlderFilesDoNotKeepAMembersProgramsOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the members' clients run as other users";
  const struct group* nogroup = ::getgrnam("nogroup");
  if (nogroup == nullptr) GTEST_SKIP() << "no group nogroup";
  const std::filesystem::path folder = m_file.parent_path();
  ASSERT_TRUE(ShareFolderWithGroup(folder, nogroup->gr_gid));
  ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
  WriteLines(Line(L"Old", L"/usr/bin/old", 5) + L"\n");
  std::ofstream(m_file.string() + ".lock");
  for (const std::string& file : {m_file.string(), m_file.string() + ".lock"}) {
    ASSERT_EQ(::chown(file.c_str(), 65533, 65533), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup->gr_gid) != 0 || ::setuid(65532) != 0) ::_exit(2);
    ::_exit(ProgramHistoryFile(m_file, [] { return 100u; }).RecordProgram(L"New", L"/usr/bin/new") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(History().ReadLines(),
            (std::vector<std::wstring>{Line(L"Old", L"/usr/bin/old", 5), Line(L"New", L"/usr/bin/new", 100)}));
}

// The data folder is sticky: a member may not replace the history another
// member's client made. Her client still compacts it, in place.
TEST_F(ProgramHistoryTest, AMemberCompactsAnotherMembersHistoryInTheStickyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the members' clients run as other users";
  const struct group* nogroup = ::getgrnam("nogroup");
  if (nogroup == nullptr) GTEST_SKIP() << "no group nogroup";
  const std::filesystem::path folder = m_file.parent_path();
  ASSERT_TRUE(ShareFolderWithGroup(folder, nogroup->gr_gid));
  ASSERT_EQ(::chmod(folder.c_str(), 03775), 0);
  std::wstring old;
  for (int i = 0; i < 2000; ++i) old += Line(L"Old", L"/usr/bin/old", 5 + i) + L"\n";
  WriteLines(old);
  for (const std::string& file : {m_file.string(), m_file.string() + ".lock"}) {
    std::ofstream(file, std::ios::app).flush();
    ASSERT_EQ(::chown(file.c_str(), 65533, nogroup->gr_gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
  }
  const std::wstring tools = L"/opt/" + std::wstring(200, L't') + L"/";
  constexpr int kPrograms = 700;  // well past what sets a compaction off
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup->gr_gid) != 0 || ::setuid(65532) != 0) ::_exit(2);
    ProgramHistoryFile history(m_file, [] { return 9000u; });
    for (int i = 0; i < kPrograms; ++i) {
      if (!history.RecordProgram(L"tool", tools + std::to_wstring(i))) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<std::wstring> lines = History().ReadLines();
  ASSERT_EQ(lines.size(), std::size_t{kPrograms} + 1);
  EXPECT_EQ(lines.front(), Line(L"Old", L"/usr/bin/old", 2004));
  EXPECT_EQ(ProgramHistoryFile::GetLinePath(lines.back()), tools + std::to_wstring(kPrograms - 1));
  // Each program once: the old lines were compacted away.
  std::uintmax_t once = 0;
  for (const std::wstring& line : lines) once += 2 * (line.size() + 1);
  EXPECT_EQ(std::filesystem::file_size(m_file), once);
  struct stat st {};
  ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65533u) << "rewritten in place, not replaced";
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
  // Read while they write: every line read is a whole report.
  ProgramHistoryFile reader(m_file);
  for (int reads = 0; reads < 50; ++reads) {
    for (const std::wstring& line : reader.ReadLines()) {
      ASSERT_EQ(ProgramHistoryFile::GetLineTime(line), 7) << platform::text::WideToUtf8(line);
      ASSERT_EQ(ProgramHistoryFile::GetLinePath(line).rfind(L"/bin/", 0), 0u);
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
