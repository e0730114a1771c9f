#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/server/testing/server_test_support.h"
#include "client/server/web_api_comms.h"
#include "client/settings/data_file_check.h"
#include "client/settings/data_file_refresh.h"
#include "client/settings/data_folder.h"
#include "client/settings/prefs_file_reader.h"
#include "client/settings/utf16.h"
#include "platform/base/close_in_child.h"
#include "platform/base/fd_pair.h"
#include "platform/filestore/file_store.h"
#include "platform/folders/known_folders.h"
#include "tests/testkit/test_root.h"

namespace client::settings {
namespace {

namespace fs = std::filesystem;

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadBytes(const fs::path& path) {
  std::string bytes;
  platform::filestore::ReadWholeFile(path, bytes);
  return bytes;
}

// The member's own version and check values.
std::wstring StoredString(const wchar_t* name) {
  return server::ReadRegString(HKEY_CURRENT_USER, server::kSettingsKey, name, L"<none>");
}

void StoreOwnString(const wchar_t* name, const std::wstring& value) {
  ASSERT_TRUE(server::direct::SetString(HKEY_CURRENT_USER, server::kSettingsKey, name, value));
}

TEST(DataFileCheckTest, KnownAnswers) {
  // Worked out independently: the last five of the eleventh to fifteenth hex
  // digits of md5(md5(file) + the built-in word + extra).
  const fs::path folder = testkit::MakeTempDir("check");
  const struct {
    const char* name;
    std::string bytes;
    std::wstring extra;
    std::wstring check;
  } cases[] = {
      {"empty file", "", L"", L"43bb7"},
      {"plain prefs text", ToUtf16Bytes(L"[numusers]\n2\n"), L"", L"33749"},
      {"admin name mixed in", "abc", L"parent", L"3267b"},
  };
  for (const auto& c : cases) {
    const fs::path file = folder / c.name;
    WriteBytes(file, c.bytes);
    EXPECT_EQ(ComputeDataFileCheck(file, c.extra), c.check) << c.name;
  }
  EXPECT_EQ(ComputeDataFileCheck(folder / "missing", L""), L"");
  EXPECT_EQ(ComputeDataFileCheck(folder, L""), L"") << "a folder cannot be digested";
}

TEST(DataFileCheckTest, StoredValueMustMatchExactly) {
  server::testing::ClearProductKeys();
  const fs::path file = testkit::MakeTempDir("exact") / "f.dat";
  WriteBytes(file, "abc");
  const struct {
    const char* name;
    std::wstring stored;
    bool matches;
  } cases[] = {
      {"same value", L"3267b", true},
      {"upper case", L"3267B", false},
      {"empty", L"", false},
      {"other", L"00000", false},
  };
  for (const auto& c : cases) {
    StoreOwnString(L"KeywordCheck", c.stored);
    EXPECT_EQ(DataFileCheckMatches(L"parent", file, L"KeywordCheck"), c.matches) << c.name;
  }
  StoreOwnString(L"KeywordCheck", L"3267b");
  EXPECT_FALSE(DataFileCheckMatches(L"someone", file, L"KeywordCheck")) << "the extra text is part of the check";
  // The machine's values of the same names say nothing about a member's files.
  server::testing::SetSetting(L"KeywordCheck", L"00000");
  EXPECT_TRUE(DataFileCheckMatches(L"parent", file, L"KeywordCheck"));
  ASSERT_TRUE(server::direct::SetDword(HKEY_CURRENT_USER, server::kSettingsKey, L"KeywordVersion", 7));
  EXPECT_TRUE(IsDataFileCurrent(L"parent", file, L"KeywordCheck", 7, L"KeywordVersion"));
  EXPECT_FALSE(IsDataFileCurrent(L"parent", file, L"KeywordCheck", 8, L"KeywordVersion"));
  StoreOwnString(L"DictionariesLocale", L"EN-us");
  EXPECT_TRUE(IsDictionariesFileCurrent(L"parent", file, L"KeywordCheck", 7, L"KeywordVersion", L"en-US",
                                        L"DictionariesLocale"));
  EXPECT_FALSE(IsDictionariesFileCurrent(L"parent", file, L"KeywordCheck", 7, L"KeywordVersion", L"de-DE",
                                         L"DictionariesLocale"))
      << "a changed locale makes the dictionaries stale";
  server::testing::ClearProductKeys();
}

TEST(PrefsFileReaderTest, SectionsAndLines) {
  const fs::path folder = testkit::MakeTempDir("reader");
  const std::wstring text = L"[Other]\nx\n\n[PORTS]\r\n[ports]\nanna,80,web\n*,25,mail\n\nlater,1,no\n[empty]\n\nnot,read\n";
  const fs::path plain = folder / "plain.dat";
  const fs::path scrambled = folder / "scrambled.dat";
  ASSERT_TRUE(WriteDataFileText(plain, text, false));
  ASSERT_TRUE(WriteDataFileText(scrambled, text, true));

  const auto lines = [](CPrefsFileReader& reader, const std::wstring& header) {
    std::wstring all;
    ForEachSectionLine(reader, header, [&](const std::wstring& line) { all += line + L"|"; });
    return all;
  };
  CPrefsFileReader p;
  ASSERT_TRUE(p.Open(plain));
  EXPECT_FALSE(p.Open(plain)) << "a reader opens once";
  // "[PORTS]\r" is no header in a plain file: the carriage return stays.
  EXPECT_EQ(lines(p, L"[Ports]"), L"anna,80,web|*,25,mail|");
  EXPECT_EQ(lines(p, L"[empty]"), L"");
  EXPECT_EQ(lines(p, L"[missing]"), L"");
  EXPECT_EQ(lines(p, L"[other]"), L"x|");

  CEncryptedPrefsFileReader s;
  ASSERT_TRUE(s.Open(scrambled));
  // In a scrambled file a stored carriage return ends a line, so "[PORTS]" is
  // the first header found and is followed at once by an empty line.
  EXPECT_EQ(lines(s, L"[ports]"), L"");
  EXPECT_EQ(lines(s, L"[other]"), L"x|");

  CPrefsFileReader closed;
  EXPECT_FALSE(closed.Open(folder / "missing"));
  EXPECT_EQ(lines(closed, L"[ports]"), L"");
}

// The download state machine, against the stand-in, counting its calls.
class DataFileRefreshTest : public server::testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    FreeFolderPaths();
    m_path = GetGlobalPrefsPath();
    ASSERT_FALSE(m_path.empty());
    fs::remove(m_path);
    SetDataFileNoticeSink([this](const std::wstring&) { ++m_notices; });
  }
  void TearDown() override {
    SetDataFileNoticeSink(nullptr);
    StandInFixture::TearDown();
  }

  bool Refresh(DWORD version) {
    return RefreshDataFile(m_path, true, L"GlobalOverrideCheck", L"GlobalOverrideVersion", L"", version,
                           [](std::wstring& text) { return server::CWebAPIComms().LoadGlobalPrefsFile(text) == 0; });
  }

  int Calls() {
    int n = 0;
    for (const auto& r : m_store.Requests()) n += r.command == "getglobalprefs";
    return n;
  }

  std::wstring Content() {
    CEncryptedPrefsFileReader reader;
    std::wstring all, line;
    if (!reader.Open(m_path)) return L"<none>";
    while (reader.ReadLine(line)) all += line + L"\n";
    return all;
  }

  fs::path m_path;
  int m_notices = 0;
};

TEST_F(DataFileRefreshTest, DownloadsOnlyWhatIsStale) {
  Sql("UPDATE lists SET content = '[GLOBSOALLOWS]' || char(10) || 'one.example' || char(10) WHERE kind = 'globalprefs'");
  const struct {
    const char* step;
    std::function<void()> before;
    DWORD version;
    bool result;
    int calls;  // total so far
    std::wstring content;
  } steps[] = {
      {"no file yet", [] {}, 3, true, 1, L"[GLOBSOALLOWS]\none.example\n"},
      {"current file", [] {}, 3, true, 1, L"[GLOBSOALLOWS]\none.example\n"},
      {"changed version", [] {}, 4, true, 2, L"[GLOBSOALLOWS]\none.example\n"},
      {"byte edited on disk",
       [&] {
         std::string bytes = ReadBytes(m_path);
         bytes[2] ^= 1;
         WriteBytes(m_path, bytes);
       },
       4, true, 3, L"[GLOBSOALLOWS]\none.example\n"},
      {"failure keeps the old content",
       [&] {
         Sql("INSERT INTO scripted_replies(command, response) VALUES ('getglobalprefs', '-900 down')");
         Sql("UPDATE lists SET content = 'new' WHERE kind = 'globalprefs'");
       },
       5, false, 4, L"[GLOBSOALLOWS]\none.example\n"},
      {"the next load retries", [&] { Sql("DELETE FROM scripted_replies"); }, 5, true, 5, L"new\n"},
      {"and then rests", [] {}, 5, true, 5, L"new\n"},
  };
  for (const auto& s : steps) {
    s.before();
    EXPECT_EQ(Refresh(s.version), s.result) << s.step;
    EXPECT_EQ(Calls(), s.calls) << s.step;
    EXPECT_EQ(Content(), s.content) << s.step;
  }
  EXPECT_EQ(m_notices, 1);
  EXPECT_EQ(server::ReadRegDword(HKEY_CURRENT_USER, server::kSettingsKey, L"GlobalOverrideVersion", 0), 5u);
  EXPECT_EQ(StoredString(L"GlobalOverrideCheck"), ComputeDataFileCheck(m_path, L""));
}

// A lock file that is not the member's own would lock nothing: the refresh
// says so and leaves everything as it was.
TEST_F(DataFileRefreshTest, ALockThatIsNotTheMembersOwnStopsTheRefresh) {
  const fs::path lock = m_path.parent_path() / ".global.prefs.lock";
  fs::remove(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_FALSE(Refresh(3));
  fs::remove(lock);
  if (::geteuid() == 0) {
    WriteBytes(lock, "");
    ASSERT_EQ(::chown(lock.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(Refresh(3));
    fs::remove(lock);
  }
  EXPECT_EQ(Calls(), 0);
  EXPECT_FALSE(fs::exists(m_path));
  EXPECT_EQ(StoredString(L"GlobalOverrideVersion"), L"<none>");
  EXPECT_EQ(m_notices, ::geteuid() == 0 ? 2 : 1);
  EXPECT_TRUE(Refresh(3));
  EXPECT_EQ(Calls(), 1);
}

// A member can put anything at a list's name in the shared data folder. No
// reader waits on it or reads it into memory: it is reported, replaced by an
// empty file as a failed download leaves a list, and the next refresh
// downloads the list again.
TEST_F(DataFileRefreshTest, WhatAMemberPlantsIsReportedEmptiedAndDownloadedAgain) {
  Sql("UPDATE lists SET content = '[GLOBSOALLOWS]' || char(10) || 'one.example' || char(10) WHERE kind = 'globalprefs'");
  const fs::path other = m_path.parent_path() / "planted-elsewhere.dat";
  WriteBytes(other, "not the list");
  const struct {
    const char* name;
    std::function<void()> plant;
  } plants[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(m_path.c_str(), 0666), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", m_path); }},
      {"link to another file", [&] { fs::create_symlink(other, m_path); }},
      {"1.2 GB sparse file",
       [&] {
         WriteBytes(m_path, "");
         fs::resize_file(m_path, std::uintmax_t{1200} << 20);
       }},
  };
  DWORD version = 10;
  for (const auto& p : plants) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(Refresh(++version));
    const int calls = Calls();
    fs::remove(m_path);
    p.plant();
    m_notices = 0;
    EXPECT_EQ(Content(), L"<none>");
    EXPECT_EQ(m_notices, 1);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_path)));
    EXPECT_EQ(fs::file_size(m_path), 0u);
    EXPECT_EQ(ReadBytes(other), "not the list") << "a link is replaced, never written through";
    ASSERT_TRUE(Refresh(version));
    EXPECT_EQ(Calls(), calls + 1);
    EXPECT_EQ(Content(), L"[GLOBSOALLOWS]\none.example\n");
  }
  // The check value never reads through what stands there either.
  fs::remove(m_path);
  ASSERT_EQ(::mkfifo(m_path.c_str(), 0666), 0);
  const int calls = Calls();
  EXPECT_EQ(ComputeDataFileCheck(m_path, L""), L"");
  ASSERT_TRUE(Refresh(version));
  EXPECT_EQ(Calls(), calls + 1);
}

TEST_F(DataFileRefreshTest, FailureBeforeAnyDeliveryStoresNothing) {
  Sql("INSERT INTO scripted_replies(command, response) VALUES ('getglobalprefs', '-900 down')");
  EXPECT_FALSE(Refresh(2));
  EXPECT_FALSE(fs::exists(m_path));
  EXPECT_EQ(StoredString(L"GlobalOverrideCheck"), L"<none>");
  EXPECT_EQ(StoredString(L"GlobalOverrideVersion"), L"<none>");
}

// A writer killed at any moment of a replacement leaves the old content or
// the new one.
TEST(DataFileCrashTest, KilledWriterNeverTearsTheFile) {
  const fs::path file = testkit::MakeTempDir("crash") / "keywords.dat";
  const std::wstring a(40000, L'a');
  const std::wstring b(60000, L'b');
  ASSERT_TRUE(WriteDataFileText(file, a, true));
  std::string storedA, storedB;
  {
    const fs::path other = file.parent_path() / "b";
    ASSERT_TRUE(WriteDataFileText(other, b, true));
    storedA = ReadBytes(file);
    storedB = ReadBytes(other);
  }
  for (int round = 0; round < 200; ++round) {
    platform::UniqueFd readyRead, readyWrite;
    ASSERT_TRUE(platform::OpenPipe(readyRead, readyWrite));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      platform::CloseInChild(readyRead.Get());
      for (int i = 0;; ++i) {
        const char mark = 'w';
        if (::write(readyWrite.Get(), &mark, 1) != 1) ::_exit(1);
        WriteDataFileText(file, (i % 2) ? a : b, true);
      }
    }
    readyWrite.Reset();
    // Let it start one to three replacements, then kill it wherever it is.
    char mark;
    for (int i = 0; i <= round % 3; ++i) ASSERT_EQ(::read(readyRead.Get(), &mark, 1), 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    readyRead.Reset();
    const std::string now = ReadBytes(file);
    ASSERT_TRUE(now == storedA || now == storedB) << "round " << round << ": " << now.size() << " bytes";
  }
}

TEST(DataFolderTest, SharedFolderMembersOwnFolderAndPrivateFallback) {
  const std::uint32_t uid = platform::folders::CurrentUid();
  const fs::path shared = platform::folders::DataFolder();
  const fs::path member = platform::folders::MemberFolder(uid);
  const fs::path own = platform::folders::UserStateFolder(uid) / "Brackwater";
  fs::remove_all(shared);
  fs::remove_all(own);
  FreeFolderPaths();
  ASSERT_EQ(GetDataFolder(), shared);
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03775u) << "group-writable and sticky";

  // A member's own folder is root's to make: the client of a member uses it
  // once it is there, and her private folder until then. Root makes its own.
  if (uid == 0) {
    ASSERT_EQ(GetMemberDataFolder(), member);
    ASSERT_EQ(::lstat(member.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(GetUserPrefsPath(), member / "user.prefs");
  } else {
    EXPECT_EQ(GetMemberDataFolder(), own);
  }

  // The shared folder cannot be made: the user's private folder serves.
  fs::remove_all(shared);
  WriteBytes(shared, "not a folder");
  FreeFolderPaths();
  ASSERT_EQ(GetDataFolder(), own);
  ASSERT_EQ(GetMemberDataFolder(), own);
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(GetUserPrefsPath(), own / "user.prefs");

  // A link in its place is refused, and then no data file has a path.
  fs::remove_all(own);
  const fs::path elsewhere = testkit::MakeTempDir("elsewhere");
  fs::create_directory_symlink(elsewhere, own);
  FreeFolderPaths();
  EXPECT_EQ(GetDataFolder(), fs::path());
  EXPECT_EQ(GetMemberDataFolder(), fs::path());
  EXPECT_EQ(GetUserPrefsPath(), fs::path());

  fs::remove(own);
  fs::remove(shared);
  FreeFolderPaths();
}

TEST(DataFolderTest, PathFunctionMakesTheFileWritableAgain) {
  FreeFolderPaths();
  const fs::path path = GetKeywordsPath();
  WriteBytes(path, "x");
  fs::permissions(path, fs::perms::owner_read);
  const fs::path again = GetKeywordsPath();
  EXPECT_EQ(again, path);
  EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::none);
  fs::remove(path);
}

}  // namespace
}  // namespace client::settings
