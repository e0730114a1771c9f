// The update service's requests: how texts are read, which media-player keys
// may be written, who may have a package run, and which packages run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/md5/md5_checksum.h"
#include "common/refreshd/refreshd_client.h"
#include "common/refreshd/refreshd_names.h"
#include "platform/folders/known_folders.h"
#include "platform/process/process_list.h"
#include "platform/registry/reg_key.h"
#include "platform/signing/signed_file.h"
#include "platform/signing/signer.h"
#include "platform/sync/event.h"
#include "platform/text/codec.h"
#include "tests/testkit/test_root.h"
#include "updater/itunes_controls.h"
#include "updater/refreshd.h"
#include "updater/update_caller.h"
#include "updater/package_version.h"
#include "updater/update_package.h"
#include "updater/update_request.h"
#include "updater/update_staging.h"
#include "tests/testkit/wait_until.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using common::refreshd::kUpdatesKey;

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

void SetHklmString(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  platform::registry::RegKey opened;
  ASSERT_EQ(opened.Create(HKEY_LOCAL_MACHINE, key), ERROR_SUCCESS);
  ASSERT_EQ(opened.SetString(name, value), ERROR_SUCCESS);
}

DWORD ReadHklmDword(const std::wstring& key, const wchar_t* name, DWORD missing = 0xDEADBEEF) {
  platform::registry::RegKey opened;
  DWORD value = missing;
  if (opened.Open(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS) return missing;
  if (opened.QueryDword(name, value) != ERROR_SUCCESS) return missing;
  return value;
}

TEST(UpdateRequestTest, ClassifiesAsTheServiceReadsThem) {
  struct Case {
    const wchar_t* request;
    UpdateRequestKind kind;
  } cases[] = {
      {L"UPDATE", UpdateRequestKind::Update},
      {L"please UPDATE now", UpdateRequestKind::Update},
      // "UPDATE" is tested first, anywhere in the text.
      {L"ITUNES |RegKey|Software\\UPDATE<BR>", UpdateRequestKind::Update},
      {L"ITUNES |RegKey|x<BR>", UpdateRequestKind::ITunes},
      {L"SERVICE ", UpdateRequestKind::Service},
      {L"SERVICEnrvbkwcore", UpdateRequestKind::Service},
      {L"SERVICE sshd", UpdateRequestKind::Service},
      {L" SERVICE", UpdateRequestKind::None},
      {L"update", UpdateRequestKind::None},
      {L"itunes", UpdateRequestKind::None},
      {L"service", UpdateRequestKind::None},
      {L"", UpdateRequestKind::None},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyUpdateRequest(c.request), c.kind) << c.request;
}

TEST(UpdateRequestTest, ReadsFieldsAndNumbers) {
  const std::wstring request = L"ITUNES |RegKey|A\\B<BR>|RegKeyPC|C<BR>|RegKeyPCName|D<BR>|AdminFlags|12abc<BR>";
  EXPECT_EQ(GetRequestField(L"RegKey", request), L"A\\B");
  EXPECT_EQ(GetRequestField(L"RegKeyPC", request), L"C");
  EXPECT_EQ(GetRequestField(L"RegKeyPCName", request), L"D");
  EXPECT_EQ(GetRequestField(L"AdminFlags", request), L"12abc");
  EXPECT_EQ(GetRequestField(L"AdminGamesLimit", request), L"");
  EXPECT_EQ(GetRequestField(L"RegKey", L"|RegKey|no end"), L"");
  EXPECT_EQ(GetRequestField(L"RegKey", L"RegKey"), L"");

  struct Number {
    const wchar_t* text;
    std::int32_t value;
  } numbers[] = {{L"12abc", 12}, {L"-1", -1}, {L"  +7", 7}, {L"", 0}, {L"x5", 0},
                 {L"99999999999", 2147483647}, {L"-99999999999", -2147483647 - 1}};
  for (const Number& n : numbers) EXPECT_EQ(ParseRequestNumber(n.text), n.value) << n.text;
}

TEST(UpdateRequestTest, TheClientsRequestReadsBackWhole) {
  const auto sent = common::refreshd::DefaultITunesControls(5, -1, 300, 0);
  const auto read = ParseITunesControlsRequest(common::refreshd::BuildITunesControlsRequest(sent));
  EXPECT_EQ(read.regKey, sent.regKey);
  EXPECT_EQ(read.regKeyPC, sent.regKeyPC);
  EXPECT_EQ(read.regKeyPCName, sent.regKeyPCName);
  EXPECT_EQ(read.adminFlags, 5);
  EXPECT_EQ(read.moviesLimit, -1);
  EXPECT_EQ(read.tvShowsLimit, 300);
  EXPECT_EQ(read.gamesLimit, 0);
}

class ITunesControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Apple Computer, Inc.");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater");
    for (const std::wstring& user : {kOwn, kOther, std::wstring(L"S-1-22-1-3000")}) {
      platform::registry::RegKey key;
      const std::wstring path = std::wstring(common::refreshd::kITunesKey) + L"\\" + user;
      // The third user has no parental-control subkey.
      ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, user == L"S-1-22-1-3000" ? path : path + L"\\Parental Controls"),
                ERROR_SUCCESS);
    }
  }
  static std::wstring UserKey(const std::wstring& sid) {
    return std::wstring(common::refreshd::kITunesKey) + L"\\" + sid + L"\\Parental Controls";
  }
  const std::wstring kOwn = L"S-1-22-1-1000";
  const std::wstring kOther = L"S-1-22-1-2000";
};

TEST_F(ITunesControlsTest, WritesTheDefaultsAndOnlyTheSubkeysTheCallerMayReach) {
  const auto controls = common::refreshd::DefaultITunesControls(12, -1, 200, 0);
  ASSERT_EQ(WriteITunesControls(controls, 1000), ITunesWriteResult::Written);
  const std::wstring defaults = common::refreshd::kITunesDefaultsKey;
  EXPECT_EQ(ReadHklmDword(defaults, L"AdminFlags"), 12u);
  EXPECT_EQ(ReadHklmDword(defaults, L"AdminMoviesLimit"), 0xFFFFFFFFu);
  EXPECT_EQ(ReadHklmDword(defaults, L"AdminTVShowsLimit"), 200u);
  EXPECT_EQ(ReadHklmDword(defaults, L"AdminGamesLimit"), 0u);
  EXPECT_EQ(ReadHklmDword(UserKey(kOwn), L"AdminFlags"), 12u);
  EXPECT_EQ(ReadHklmDword(UserKey(kOther), L"AdminFlags"), 0xDEADBEEFu) << "another user's controls";
  EXPECT_EQ(ReadHklmDword(std::wstring(common::refreshd::kITunesKey) + L"\\S-1-22-1-3000\\Parental Controls",
                          L"AdminFlags"),
            0xDEADBEEFu)
      << "no subkey is created";

  // Root reaches every user's controls.
  ASSERT_EQ(WriteITunesControls(common::refreshd::DefaultITunesControls(3, 1, 1, 1), 0), ITunesWriteResult::Written);
  EXPECT_EQ(ReadHklmDword(UserKey(kOwn), L"AdminFlags"), 3u);
  EXPECT_EQ(ReadHklmDword(UserKey(kOther), L"AdminFlags"), 3u);
}

TEST_F(ITunesControlsTest, RefusesKeysOutsideThePlayersKey) {
  struct Case {
    const wchar_t* regKey;
    const wchar_t* regKeyPC;
    const wchar_t* name;
    ITunesWriteResult result;
  } cases[] = {
      {L"Software\\Apple Computer, Inc.\\iTunes", L"Software\\Brackwater\\Settings", L"Parental Controls",
       ITunesWriteResult::Refused},
      {L"Software\\Brackwater", L"Software\\Apple Computer, Inc.\\iTunes\\X", L"Parental Controls",
       ITunesWriteResult::Refused},
      {L"Software\\Apple Computer, Inc.\\iTunesX", L"Software\\Apple Computer, Inc.\\iTunes\\X", L"P",
       ITunesWriteResult::Refused},
      {L"Software\\Apple Computer, Inc.\\iTunes", L"Software\\Apple Computer, Inc.\\iTunes\\..\\..\\Brackwater", L"P",
       ITunesWriteResult::Refused},
      {L"Software\\Apple Computer, Inc.\\iTunes", L"Software\\Apple Computer, Inc.\\iTunes\\X", L"a\\b",
       ITunesWriteResult::Refused},
      {L"Software\\Apple Computer, Inc.\\iTunes", L"Software\\Apple Computer, Inc.\\iTunes\\X", L"",
       ITunesWriteResult::Refused},
      {L"SOFTWARE\\apple computer, inc.\\ITUNES", L"Software\\Apple Computer, Inc.\\iTunes\\X", L"P",
       ITunesWriteResult::Written},
  };
  for (const Case& c : cases) {
    common::refreshd::ITunesControls controls{c.regKey, c.regKeyPC, c.name, 7, 7, 7, 7};
    EXPECT_EQ(WriteITunesControls(controls, 1000), c.result) << c.regKey << L" " << c.regKeyPC << L" " << c.name;
  }
  EXPECT_EQ(ReadHklmDword(L"Software\\Brackwater\\Settings", L"AdminFlags"), 0xDEADBEEFu);
}

TEST(UpdateCallerTest, OnlyRootOrTheInstalledClientMayRunPackages) {
  const auto self = static_cast<std::int32_t>(getpid());
  const fs::path ownProgram = fs::read_symlink("/proc/self/exe");
  struct Case {
    platform::pipe::PeerCredentials peer;
    fs::path client;
    UpdateCaller caller;
  } cases[] = {
      {{self, 0, 0, false}, ownProgram, UpdateCaller::NoPeer},
      {{self, 0, 0, true}, "", UpdateCaller::Root},
      // The client program, but the process is not that user's.
      {{self, 1000, 1000, true}, ownProgram, UpdateCaller::NotTheClient},
      {{self, 1000, 1000, true}, "/nonexistent/ksd", UpdateCaller::NotTheClient},
      {{self, 1000, 1000, true}, "", UpdateCaller::NotTheClient},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeUpdateCaller(c.peer, c.client), c.caller) << c.peer.uid << " " << c.client;
  }
}

// A package that writes its arguments beside a marker file, declares its
// version, and is signed (or not) with the build's test keys.
class UpdatePackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater");
    m_folder = testkit::MakeTempDir("updates");
    m_marker = m_folder / "ran.txt";
    fs::copy_file(fs::path(KS_TEST_PKI_DIR) / "root.pem", m_folder / "roots.pem");
    m_package = m_folder / "setup.sh";
    WritePackage("2.7.1.0");
  }

  // The package script, declaring `version` (none when empty), ending with
  // `exitCode`.
  void WritePackage(const std::string& version, const std::string& more = "", int exitCode = 3) {
    std::string script = "#!/bin/sh\n";
    if (!version.empty()) script += "# BrackwaterPackageVersion=" + version + "\n";
    script += more + "echo \"$(basename \"$0\") $*\" > '" + m_marker.string() + "'\nexit " +
              std::to_string(exitCode) + "\n";
    WriteFile(m_package, script);
    fs::permissions(m_package, fs::perms::owner_all);
  }

  void Sign(const std::string& signer) {
    const std::string content = ReadFile(m_package);
    const auto signature = platform::signing::SignDetached(
        {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
        ReadFile(fs::path(KS_TEST_PKI_DIR) / (signer + ".key")), ReadFile(fs::path(KS_TEST_PKI_DIR) / (signer + ".pem")));
    ASSERT_FALSE(signature.empty());
    WriteFile(platform::signing::SignatureFileFor(m_package), std::string(signature.begin(), signature.end()));
  }

  void Record(const fs::path& path, const std::wstring& md5) {
    SetHklmString(kUpdatesKey, common::refreshd::kUpdateFileValue, platform::text::Utf8ToWide(path.string()));
    SetHklmString(kUpdatesKey, common::refreshd::kUpdateFileMd5Value, md5);
  }

  std::wstring PackageMd5() const { return CMD5Checksum::GetFileMD5(m_package); }

  UpdateOutcome Run(UpdateRequester requester = {0, 0}) {
    UpdateRunOptions options;
    options.stagingFolder = Staging();
    options.trustRootFile = m_folder / "roots.pem";
    options.log = [this](std::wstring_view line) { m_log += platform::text::WideToUtf8(line) + "\n"; };
    return RunUpdatePackage(requester, options);
  }

  fs::path Staging() const { return m_folder / "staging"; }
  // The service's run folders in the staging folder (its copies of
  // packages), by name.
  std::vector<std::string> Staged() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Staging(), error)) {
      if (entry.path().filename().string().rfind(kStagingRunPrefix, 0) == 0) names.push_back(entry.path().filename());
    }
    return names;
  }

  static std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
  }

  fs::path m_folder;
  fs::path m_marker;
  fs::path m_package;
  std::string m_log;
};

TEST_F(UpdatePackageTest, RunsASignedPackageWhoseChecksumMatchesAsItsFileNameWithTheInstallerSwitches) {
  Sign("signer");
  Record(m_package, Upper(PackageMd5()));  // the offer's case does not matter
  ASSERT_EQ(Run(), UpdateOutcome::Installed) << m_log;
  EXPECT_EQ(ReadFile(m_marker), "setup.sh /s /qu\n");
  // A failing exit code still counts as a done run.
  EXPECT_EQ(ReadHklmDword(kUpdatesKey, common::refreshd::kInstallationSuccessValue), 1u);
  EXPECT_TRUE(fs::exists(m_package));
  EXPECT_TRUE(Staged().empty()) << "the run's copy is removed";
  EXPECT_EQ(fs::status(Staging()).permissions(), fs::perms::owner_all);
}

// Every member's client gets the offer and may hand the package over: a
// package whose installer did its work runs once; one whose installer
// failed may be tried again, and the next package runs.
TEST_F(UpdatePackageTest, APackageRunsOnceHoweverManyClientsHandItOver) {
  struct Case {
    const char* what;
    int exitCode;
    UpdateOutcome second;
  } cases[] = {
      {"installed", 0, UpdateOutcome::AlreadyStarted},
      {"the installer failed", 3, UpdateOutcome::Installed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    WritePackage("2.7.1.0", "", c.exitCode);
    Sign("signer");
    Record(m_package, PackageMd5());
    ASSERT_EQ(Run(), UpdateOutcome::Installed) << m_log;
    fs::remove(m_marker);
    EXPECT_EQ(Run(), c.second) << m_log;
    EXPECT_EQ(fs::exists(m_marker), c.second == UpdateOutcome::Installed);
    // No copy is left; the record stays only for the package that did its work.
    EXPECT_TRUE(Staged().empty());
    EXPECT_EQ(fs::exists(Staging() / kLastStartedRecord), c.exitCode == 0);

    // A new offer's package is another package.
    fs::remove(m_marker);
    WritePackage("2.7.2.0", "", 0);
    Sign("signer");
    Record(m_package, PackageMd5());
    EXPECT_EQ(Run(), UpdateOutcome::Installed) << m_log;
    EXPECT_TRUE(fs::exists(m_marker));
  }
}

TEST_F(UpdatePackageTest, APackageNameOutsideAsciiRunsUnderThatName) {
  const fs::path renamed = m_folder / "Einrichtung-\xc3\xbc.sh";
  fs::rename(m_package, renamed);
  m_package = renamed;
  Sign("signer");
  Record(m_package, PackageMd5());
  ASSERT_EQ(Run(), UpdateOutcome::Installed) << m_log;
  EXPECT_EQ(ReadFile(m_marker), "Einrichtung-\xc3\xbc.sh /s /qu\n");
}

// A refused package is left as it is, with its signature: the service
// deletes only what it made, whoever asked (here root).
TEST_F(UpdatePackageTest, APackageFailingACheckNeverRunsAndIsLeftAlone) {
  struct Case {
    const char* name;
    const char* signer;  // empty: no signature
    bool rightMd5;
    UpdateOutcome outcome;
  } cases[] = {
      {"one digit of the checksum differs", "signer", false, UpdateOutcome::ChecksumMismatch},
      {"unsigned", "", true, UpdateOutcome::BadSignature},
      {"signed by a root the install does not trust", "other-signer", true, UpdateOutcome::BadSignature},
      {"signed for e-mail, not code", "email-signer", true, UpdateOutcome::BadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (*c.signer != '\0') Sign(c.signer);
    std::wstring md5 = PackageMd5();
    if (!c.rightMd5) md5[0] = md5[0] == L'0' ? L'1' : L'0';
    Record(m_package, md5);
    EXPECT_EQ(Run(), c.outcome);
    EXPECT_FALSE(fs::exists(m_marker));
    EXPECT_TRUE(fs::exists(m_package));
    EXPECT_EQ(fs::exists(platform::signing::SignatureFileFor(m_package)), *c.signer != '\0');
    EXPECT_TRUE(Staged().empty());
    EXPECT_EQ(ReadHklmDword(kUpdatesKey, common::refreshd::kInstallationSuccessValue), 0xDEADBEEFu);
    EXPECT_NE(m_log.find("refused the package"), std::string::npos) << m_log;
  }
}

TEST_F(UpdatePackageTest, APackageChangedAfterSigningIsRefused) {
  Sign("signer");
  WriteFile(m_package, ReadFile(m_package) + "rm -rf /\n");
  Record(m_package, PackageMd5());
  EXPECT_EQ(Run(), UpdateOutcome::BadSignature);
  EXPECT_TRUE(fs::exists(m_package));
  EXPECT_FALSE(fs::exists(m_marker));
}

// Only a signed package's own word on its version counts, and it may not be
// older than the installed version.
TEST_F(UpdatePackageTest, APackageOlderThanTheInstalledVersionOrWithoutOneNeverRuns) {
  struct Case {
    const char* declared;   // empty: none
    const char* installed;  // empty: no AppVer
    UpdateOutcome outcome;
  } cases[] = {
      {"2.6.0.900", "2.7.0.800", UpdateOutcome::Older},
      {"2.7.0.1", "2.7.1.0", UpdateOutcome::Older},
      {"", "2.7.0.800", UpdateOutcome::NoVersion},
      {"", "", UpdateOutcome::NoVersion},
      {"2.7.0.800", "2.7.0.800", UpdateOutcome::Installed},  // the same again: a repair
      {"2.7.1.0", "2.7.0.800", UpdateOutcome::Installed},
      {"3", "2.7.0.800", UpdateOutcome::Installed},
      {"2.6.0.1", "", UpdateOutcome::Installed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.declared) + " over " + c.installed);
    SetUp();
    if (*c.installed != '\0') {
      SetHklmString(common::refreshd::kVersionKey, common::refreshd::kAppVerValue, platform::text::Utf8ToWide(c.installed));
    }
    WritePackage(c.declared);
    Sign("signer");
    Record(m_package, PackageMd5());
    EXPECT_EQ(Run(), c.outcome) << m_log;
    EXPECT_EQ(fs::exists(m_marker), c.outcome == UpdateOutcome::Installed);
    if (c.outcome == UpdateOutcome::Older) {
      EXPECT_NE(m_log.find("older than the installed version (" + std::string(c.declared) + ", installed " +
                           c.installed + ")"),
                std::string::npos)
          << m_log;
    }
  }
}

TEST(PackageVersionTest, TheFirstMarkWithinTheHeadDeclaresTheVersion) {
  const std::string mark(kPackageVersionMark);
  struct Case {
    std::string head;
    const wchar_t* version;
  } cases[] = {
      {"#!/bin/sh\n# " + mark + "2.7.0.800\nexit 0\n", L"2.7.0.800"},
      {std::string("\x7f" "ELF\0\0", 6) + mark + "3.1\0more", L"3.1"},
      {mark + "2.7\n" + mark + "9.9\n", L"2.7"},
      {mark + "\n", L""},
      {mark + ".1.2", L""},
      {mark + "v2.7", L""},
      {mark + std::string(kMaxVersionChars + 1, '1'), L""},
      {std::string(kPackageVersionWindow - mark.size() + 1, ' ') + mark + "9.9", L""},  // past the head
      {"no mark at all", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(DeclaredPackageVersion(c.head), c.version) << c.head;
}

// The run's folder is made only where nobody else can change it; otherwise
// nothing runs.
TEST_F(UpdatePackageTest, NothingRunsFromAStagingFolderSomeoneElseCouldChange) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  Sign("signer");
  Record(m_package, PackageMd5());
  const fs::path elsewhere = testkit::MakeTempDir("elsewhere");
  struct Case {
    const char* what;
    std::function<void()> make;
  } const cases[] = {
      {"a link to another folder", [&] { fs::create_directory_symlink(elsewhere, Staging()); }},
      {"another user's folder", [&] {
         fs::create_directory(Staging());
         ASSERT_EQ(chown(Staging().c_str(), 54321, 54321), 0);
       }},
      {"inside a folder others may write", [&] {
         fs::permissions(m_folder, fs::perms::all);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(m_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::remove(Staging());
    fs::remove_all(Staging());
    c.make();
    EXPECT_EQ(Run(), UpdateOutcome::NotStarted);
    EXPECT_FALSE(fs::exists(m_marker));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_NE(m_log.find("is not a folder of root's alone"), std::string::npos) << m_log;
  }
  fs::permissions(m_folder, fs::perms::owner_all);
}

// An installer still running when the service stops waiting keeps its
// folder; the next start removes it once nothing uses it, and only the
// service's own run folders, without following a link.
TEST_F(UpdatePackageTest, ALeftoverRunFolderIsRemovedAtTheNextStartOnceUnused) {
  // The installer runs until the test lets it go.
  const fs::path go = m_folder / "go";
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  WritePackage("2.7.1.0", "read line < '" + go.string() + "'\n");
  Sign("signer");
  Record(m_package, PackageMd5());
  struct LetGo {
    fs::path fifo;
    bool done = false;
    void operator()() {
      if (!done) std::ofstream(fifo) << "go\n";
      done = true;
    }
    ~LetGo() { (*this)(); }
  } letGo{go};

  platform::Event stop(platform::Event::Kind::Manual, false);
  UpdateRunOptions options;
  options.stagingFolder = Staging();
  options.trustRootFile = m_folder / "roots.pem";
  options.stopFd = stop.PollFd();
  stop.Set();  // the service stops: the installer is left running
  ASSERT_EQ(RunUpdatePackage({0, 0}, options), UpdateOutcome::Interrupted);
  ASSERT_EQ(Staged().size(), 1u);
  const fs::path left = Staging() / Staged()[0];

  // Beside it: what the cleanup must not touch.
  const fs::path outside = testkit::MakeTempDir("outside");
  WriteFile(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside, Staging() / "run-linked");
  fs::create_directory(Staging() / "other");
  fs::create_directory(left / "inner");
  fs::create_symlink(outside / "keep.txt", left / "inner" / "link");

  StagingCleanup cleanup = CleanStagingFolder(Staging());
  EXPECT_TRUE(cleanup.usable);
  EXPECT_EQ(cleanup.inUse, 1u) << "the installer still reads its script";
  EXPECT_EQ(cleanup.removed, 0u);
  EXPECT_TRUE(fs::exists(left / "setup.sh"));

  letGo();
  EXPECT_TRUE(testkit::WaitUntil([&] { return !platform::process::IsFolderInUse(left); }))
      << "the installer still holds its folder";
  EXPECT_TRUE(fs::exists(m_marker)) << "the installer ran to its end";
  cleanup = CleanStagingFolder(Staging());
  EXPECT_EQ(cleanup.inUse, 0u);
  EXPECT_EQ(cleanup.removed, 1u);
  EXPECT_EQ(cleanup.failed, 0u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(Staging() / "other"));
  EXPECT_TRUE(fs::is_symlink(Staging() / "run-linked"));
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep");
}

TEST_F(UpdatePackageTest, NothingRunsWithoutAUsablePackage) {
  Sign("signer");
  struct Case {
    std::wstring path;
    UpdateOutcome outcome;
  } cases[] = {
      {L"", UpdateOutcome::NoPackage},
      {L"/" + std::wstring(259, L'x'), UpdateOutcome::PathTooLong},
      {platform::text::Utf8ToWide((m_folder / "missing.sh").string()), UpdateOutcome::Missing},
      {platform::text::Utf8ToWide(m_folder.string()), UpdateOutcome::Missing},  // a folder
      {L"/dev/zero", UpdateOutcome::Missing},
  };
  for (const Case& c : cases) {
    SetHklmString(kUpdatesKey, common::refreshd::kUpdateFileValue, c.path);
    SetHklmString(kUpdatesKey, common::refreshd::kUpdateFileMd5Value, PackageMd5());
    EXPECT_EQ(Run(), c.outcome) << platform::text::WideToUtf8(c.path);
  }
  EXPECT_FALSE(fs::exists(m_marker));
  EXPECT_TRUE(fs::exists(m_package));
}

TEST_F(UpdatePackageTest, APackageLinkedToAnotherFileIsNotFollowed) {
  Sign("signer");
  const fs::path link = m_folder / "link.sh";
  fs::create_symlink(m_package, link);
  Record(link, PackageMd5());
  EXPECT_EQ(Run(), UpdateOutcome::Missing);
  EXPECT_FALSE(fs::exists(m_marker));
}

// The package is read with the requester's rights: a path to a file the
// requester may not read is no package.
TEST_F(UpdatePackageTest, ThePackageIsReadWithTheRequestersRights) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr UpdateRequester kUser{54321, 54321};
  Sign("signer");
  fs::permissions(m_folder, fs::perms::owner_all);
  Record(m_package, PackageMd5());
  EXPECT_EQ(Run(kUser), UpdateOutcome::Missing);

  // The user may now reach and read the package.
  for (fs::path folder = m_folder; folder != folder.root_path(); folder = folder.parent_path()) {
    fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
  }
  fs::permissions(m_folder, fs::perms::others_read, fs::perm_options::add);
  fs::permissions(m_package, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(platform::signing::SignatureFileFor(m_package), fs::perms::owner_all | fs::perms::others_read);
  EXPECT_EQ(Run(kUser), UpdateOutcome::Installed) << m_log;
  EXPECT_EQ(ReadFile(m_marker), "setup.sh /s /qu\n");
}

TEST(PackageFileNameTest, IsThePartAfterTheLastSeparator) {
  EXPECT_EQ(PackageFileName(L"C:\\pkgs\\setup.exe"), L"setup.exe");
  EXPECT_EQ(PackageFileName(L"/var/lib/Brackwater/updates/setup.sh"), L"setup.sh");
  EXPECT_EQ(PackageFileName(L"setup.exe"), L"setup.exe");
}

// The handler answers "ACK" to everything, refuses an update from a
// process that is not the client, and starts only the core.
TEST(RefreshdTest, AnswersEveryRequestAndStartsOnlyTheCore) {
  int starts = 0;
  std::string log;
  RefreshdOptions options;
  options.startCoreService = [&] {
    ++starts;
    return true;
  };
  options.clientProgram = "/nonexistent/ksd";
  options.log = [&](std::wstring_view line) { log += platform::text::WideToUtf8(line) + "\n"; };
  CRefreshd refreshd(options);
  const platform::pipe::PeerCredentials user{static_cast<std::int32_t>(getpid()), 1000, 1000, true};
  struct Case {
    const wchar_t* request;
    int starts;
  } cases[] = {{L"SERVICE ", 1}, {L"SERVICEx", 2}, {L" SERVICE", 2}, {L"service", 2}, {L"", 2}, {L"UPDATE", 2}};
  for (const Case& c : cases) {
    std::wstring answer;
    EXPECT_FALSE(refreshd.HandleRequest(c.request, user, answer));
    EXPECT_EQ(answer, L"ACK") << c.request;
    EXPECT_EQ(starts, c.starts) << c.request;
  }
  EXPECT_NE(log.find("update refused: requested by a program other than the installed client"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace updater
