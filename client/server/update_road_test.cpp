// The update road: which offers are downloaded, when the user is asked, and
// a download from the stand-in that reaches the update service's pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/server/app_version.h"
#include "client/server/testing/server_test_support.h"
#include "client/server/update_manager.h"
#include "client/server/update_threads.h"
#include "common/md5/md5_checksum.h"
#include "common/refreshd/refreshd_names.h"
#include "common/refreshd/testing/recording_update_service.h"
#include "platform/text/codec.h"
#include "tests/testkit/wait_until.h"

namespace client::server {
namespace {

namespace fs = std::filesystem;
using common::refreshd::kUpdateFileMd5Value;
using common::refreshd::kUpdateFileValue;

constexpr std::int64_t kNow = 1800000000;

class FakeHost : public IUpdateRoadHost {
 public:
  AppVersion InstalledVersion() override { return ParseAppVersion(running); }
  std::uint32_t NextRemindTime() override { return remindTime; }
  std::uint32_t ClientClock() override { return clientClock; }
  std::int64_t Now() override { return kNow; }
  std::filesystem::path DataFolder() override { return dataFolder; }
  std::filesystem::path TempFolder() override { return tempFolder; }
  bool PromptInstallUpdate() override {
    ++prompts;
    return answerYes;
  }
  void ShowUpgrade() override { ++upgradeNotices; }
  void ShowUpToDateNote() override { ++upToDateNotes; }
  bool StartDownloadUpdateThread(const std::wstring& version, const std::wstring& url, const std::wstring& md5,
                                 const std::wstring& folder, const std::wstring& fileName) override {
    ++downloadsStarted;
    if (!runDownloads) return true;
    auto* thread = new CDownloadUpdateThread(*this, version, url, md5, folder, fileName);
    EXPECT_TRUE(thread->CreateThread());
    thread->StartWork();
    download = thread;
    return true;
  }
  NrvBKWCore::IRegistryHandler* RegistryHandler() override { return nullptr; }

  std::wstring running = L"2.7.0.754";
  std::uint32_t remindTime = 0;
  std::uint32_t clientClock = 1000;
  fs::path dataFolder;
  fs::path tempFolder;
  bool answerYes = true;
  bool runDownloads = false;
  std::atomic<int> prompts{0};
  int upgradeNotices = 0;
  int upToDateNotes = 0;
  int downloadsStarted = 0;
  CDownloadUpdateThread* download = nullptr;
};

DWORD ReadDword(HKEY root, const std::wstring& name, DWORD missing = 0xDEADBEEF) {
  return ReadRegDword(root, kUpdatesKey, name, missing);
}
void SetDword(HKEY root, const std::wstring& name, DWORD value) {
  ASSERT_TRUE(direct::SetDword(root, kUpdatesKey, name, value));
}
void SetString(const std::wstring& name, const std::wstring& value) {
  ASSERT_TRUE(direct::SetString(HKEY_LOCAL_MACHINE, kUpdatesKey, name, value));
}

TEST(AppVersionTest, ComparesByNumberThenBuild) {
  struct Case {
    const wchar_t* offered;
    const wchar_t* running;
    float number;
    std::int32_t build;
    bool newer;
  } cases[] = {
      {L"2.7.0.800", L"2.7.0.754", 2.7f, 0, false},  // equal number, equal build 0
      {L"2.7.1.0", L"2.7.0.754", 2.7f, 1, true},
      {L"2.8", L"2.7.5.0", 2.8f, 0, true},
      {L"3", L"2.9.9", 3.0f, 0, true},
      {L"2.6.0.754", L"2.7.0.0", 2.6f, 0, false},
      {L"..2..7..3", L"2.7.2", 2.7f, 3, true},
      {L"", L"2.7", 0.0f, 0, false},
  };
  for (const Case& c : cases) {
    const AppVersion offered = ParseAppVersion(c.offered);
    EXPECT_FLOAT_EQ(offered.number, c.number) << c.offered;
    EXPECT_EQ(offered.build, c.build) << c.offered;
    EXPECT_EQ(IsNewerVersion(offered, ParseAppVersion(c.running)), c.newer) << c.offered << L" vs " << c.running;
  }
}

TEST(UpdatePeriodTest, ZeroIsTheDefaultAndLargeValuesAreHeld) {
  EXPECT_EQ(UpdateCheckPeriodMs(0), 240u * 60000u);
  EXPECT_EQ(UpdateCheckPeriodMs(1), 60000u);
  EXPECT_EQ(UpdateCheckPeriodMs(kMaxUpdateMinutes), kMaxUpdateMinutes * 60000u);
  EXPECT_EQ(UpdateCheckPeriodMs(0xFFFFFFFFu), kMaxUpdateMinutes * 60000u);
  EXPECT_LE(UpdateCheckPeriodMs(0xFFFFFFFFu), 0x7FFFFFFFu);
}

TEST(UpdatePromptTest, AsksOnlyOnceMoreThan24WholeHoursHavePassed) {
  struct Case {
    std::int64_t ago;
    bool due;
  } cases[] = {{24 * 3600 + 59 * 60, false}, {25 * 3600, true}, {kNow, true}, {0, false}, {-3600, false}};
  for (const Case& c : cases) EXPECT_EQ(IsPromptDue(kNow, static_cast<std::uint32_t>(kNow - c.ago)), c.due) << c.ago;
  // Read as unsigned: a time past 2038 is not taken for one long ago.
  EXPECT_FALSE(IsPromptDue(0x90000000LL, 0x90000000u - 3600));
}

class UpdateRoadTest : public testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
    ReleaseUpdateDownload();
    m_host.dataFolder = testkit::MakeTempDir("data");
    m_host.tempFolder = testkit::MakeTempDir("tmp");
    SetString(kUpdatesCacheValue, L"\\updates");
    m_cache = m_host.dataFolder / "updates";
  }
  void TearDown() override {
    if (m_host.download != nullptr) m_host.download->Stop();
    ReleaseUpdateDownload();
    StandInFixture::TearDown();
  }

  // A package in the cache whose MD5 is recorded as verified.
  std::wstring PlacePackage(const std::string& content) {
    fs::create_directories(m_cache);
    std::ofstream(m_cache / "kinshield-2.8.0.0.pkg", std::ios::binary) << content;
    const std::wstring md5 = CMD5Checksum::GetFileMD5(m_cache / "kinshield-2.8.0.0.pkg");
    SetString(kUpdateFileMd5Value, md5);
    SetString(kUpdateFileValue, platform::text::Utf8ToWide((m_cache / "kinshield-2.8.0.0.pkg").string()));
    return md5;
  }

  static constexpr const wchar_t* kUrl = L"https://services.kinshield.net/downloads/kinshield-2.8.0.0.pkg";
  FakeHost m_host;
  fs::path m_cache;
};

TEST_F(UpdateRoadTest, DownloadsOnlyNewerOffersWithinTheirAttempts) {
  struct Case {
    const char* name;
    const wchar_t* offered;
    DWORD never;
    DWORD made;      // attempts already made; 0xFFFFFFFF: none recorded
    std::int32_t allowed;
    bool plainHttp;
    bool downloadRunning;
    bool started;
  } cases[] = {
      {"a first offer", L"2.8.0.0", 0, 0xFFFFFFFF, 3, false, false, true},
      {"newer by build", L"2.7.1.0", 0, 0xFFFFFFFF, 3, false, false, true},
      {"not newer", L"2.7.0.800", 0, 0xFFFFFFFF, 3, false, false, false},
      {"never update", L"2.8.0.0", 1, 0xFFFFFFFF, 3, false, false, false},
      {"attempts used up", L"2.8.0.0", 0, 3, 3, false, false, false},
      {"one attempt left", L"2.8.0.0", 0, 2, 3, false, false, true},
      {"no attempts allowed", L"2.8.0.0", 0, 0xFFFFFFFF, 0, false, false, false},
      {"web service without TLS", L"2.8.0.0", 0, 0xFFFFFFFF, 3, true, false, false},
      {"a download already runs", L"2.8.0.0", 0, 0xFFFFFFFF, 3, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUpdatesKey);
    SetDword(HKEY_LOCAL_MACHINE, kNeverUpdateValue, c.never);
    if (c.made != 0xFFFFFFFF) SetDword(HKEY_LOCAL_MACHINE, c.offered, c.made);
    testing::SetSettingDword(L"UseHTTP", c.plainHttp ? 1 : 0);
    ResetServerFlags();
    ReleaseUpdateDownload();
    if (c.downloadRunning) {
      ASSERT_TRUE(ClaimUpdateDownload());
    }
    m_host.downloadsStarted = 0;

    CUpdateManager manager(m_host, c.offered);
    manager.ProcessUpdateOffer(kUrl, L"0123456789abcdef0123456789abcdef", c.allowed);
    EXPECT_EQ(m_host.downloadsStarted, c.started ? 1 : 0);
    const DWORD before = c.made == 0xFFFFFFFF ? 0 : c.made;
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, c.offered, 0), c.started ? before + 1 : before);
    EXPECT_EQ(IsUpdateDownloadRunning(), c.started || c.downloadRunning);
  }
  testing::SetSettingDword(L"UseHTTP", 0);
  ResetServerFlags();
}

TEST_F(UpdateRoadTest, APackageInPlaceIsPromptedForOnceADayAndAYesReachesTheService) {
  common::refreshd::testing::RecordingUpdateService service;
  const std::wstring md5 = PlacePackage("package");
  struct Case {
    const char* name;
    std::int64_t lastNagAgo;  // < 0: never written
    bool prompted;
  } cases[] = {{"never asked", -1, true}, {"24 h 59 min ago", 24 * 3600 + 59 * 60, false}, {"25 h ago", 25 * 3600, true}};
  std::size_t updates = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
    if (c.lastNagAgo >= 0) SetDword(HKEY_CURRENT_USER, kLastNagTimeValue, static_cast<DWORD>(kNow - c.lastNagAgo));
    m_host.prompts = 0;
    CUpdateManager manager(m_host, L"2.8.0.0");
    manager.ProcessUpdateOffer(kUrl, md5, 3);
    EXPECT_EQ(m_host.downloadsStarted, 0);
    EXPECT_EQ(m_host.prompts, c.prompted ? 1 : 0);
    if (c.prompted) {
      EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, kLastNagTimeValue), static_cast<DWORD>(kNow));
      ++updates;
      EXPECT_EQ(service.WaitFor(updates), std::vector<std::wstring>(updates, L"UPDATE"));
    }
  }
  // The offer's MD5 in upper case matches the computed one; a deleted file
  // is fetched again.
  RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
  CUpdateManager(m_host, L"2.8.0.0").ProcessUpdateOffer(kUrl, platform::text::Utf8ToWide([&] {
                                                          std::string upper = platform::text::WideToUtf8(md5);
                                                          for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
                                                          return upper;
                                                        }()),
                                                        3);
  EXPECT_EQ(m_host.downloadsStarted, 0);
  fs::remove(m_cache / "kinshield-2.8.0.0.pkg");
  CUpdateManager(m_host, L"2.8.0.0").ProcessUpdateOffer(kUrl, md5, 3);
  EXPECT_EQ(m_host.downloadsStarted, 1);
}

TEST_F(UpdateRoadTest, ThePeriodComesFromTheSetting) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUpdatesKey);
  EXPECT_EQ(ConfiguredUpdateCheckPeriodMs(), 240u * 60000u);
  SetDword(HKEY_LOCAL_MACHINE, kTimeToUpdateValue, 0);
  EXPECT_EQ(ConfiguredUpdateCheckPeriodMs(), 240u * 60000u);
  SetDword(HKEY_LOCAL_MACHINE, kTimeToUpdateValue, 30);
  EXPECT_EQ(ConfiguredUpdateCheckPeriodMs(), 30u * 60000u);
}

TEST_F(UpdateRoadTest, TheCacheFolderComesFromTheSetting) {
  const fs::path full = testkit::MakeTempDir("pkgs") / "inner";
  struct Case {
    std::wstring value;
    fs::path folder;
  } cases[] = {
      {platform::text::Utf8ToWide(full.string()), full},
      {L"\\pkgs", m_host.dataFolder / "pkgs"},
      {L"", m_host.tempFolder},
      {platform::text::Utf8ToWide((m_host.tempFolder / "file").string()) + L"/x", m_host.tempFolder},
  };
  std::ofstream(m_host.tempFolder / "file") << "not a folder";
  for (const Case& c : cases) {
    SetString(kUpdatesCacheValue, c.value);
    EXPECT_EQ(CUpdateManager(m_host, L"2.8").GetUpdatesCacheFolder(), platform::text::Utf8ToWide(c.folder.string()))
        << platform::text::WideToUtf8(c.value);
    EXPECT_TRUE(fs::is_directory(c.folder));
  }
}

TEST_F(UpdateRoadTest, TheVersionCheckShowsTheNoticeOrTheNote) {
  struct Case {
    const wchar_t* version;
    std::uint32_t remind;
    bool asked;
    int notices;
    int notes;
  } cases[] = {
      {L"2.8", 0, false, 1, 0},
      {L"2.8", 5000, false, 0, 0},  // reminder still ahead
      {L"2.8", 5000, true, 1, 0},
      {L"2.8", 500, false, 1, 0},   // reminder passed
      {L"2.7.0.754", 0, true, 0, 1},
      {L"2.7.0.754", 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    m_host.upgradeNotices = m_host.upToDateNotes = 0;
    m_host.remindTime = c.remind;
    CUpdateManager(m_host, c.version).CheckForUpgrade(c.asked);
    EXPECT_EQ(m_host.upgradeNotices, c.notices) << c.version << " " << c.remind << " " << c.asked;
    EXPECT_EQ(m_host.upToDateNotes, c.notes) << c.version << " " << c.remind << " " << c.asked;
  }
}

TEST_F(UpdateRoadTest, ThePeriodicCheckPromptsForARecordedNewerPackage) {
  common::refreshd::testing::RecordingUpdateService service;
  struct Case {
    const char* name;
    const wchar_t* latest;
    DWORD never;
    bool fileChanged;
    bool prompted;
  } cases[] = {
      {"a newer verified package", L"2.8.0.0", 0, false, true},
      {"never update", L"2.8.0.0", 1, false, false},
      {"the running version is the latest", L"2.7.0.754", 0, false, false},
      {"the package changed since it was verified", L"2.8.0.0", 0, true, false},
  };
  std::size_t updates = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
    PlacePackage("package");
    if (c.fileChanged) std::ofstream(m_cache / "kinshield-2.8.0.0.pkg", std::ios::app) << "more";
    SetString(kLatestAppVerValue, c.latest);
    SetDword(HKEY_LOCAL_MACHINE, kNeverUpdateValue, c.never);
    m_host.prompts = 0;
    auto* thread = new CUpdateThread(m_host, UpdateCheckPeriodMs(0));
    thread->DoWork();
    thread->Stop();
    EXPECT_EQ(m_host.prompts, c.prompted ? 1 : 0);
    if (c.prompted) {
      ++updates;
      EXPECT_EQ(service.WaitFor(updates), std::vector<std::wstring>(updates, L"UPDATE"));
    }
  }
}

TEST(SignatureUrlTest, GoesOnThePath) {
  EXPECT_EQ(SignatureUrlFor(L"https://h/d/p.pkg"), L"https://h/d/p.pkg.sig");
  EXPECT_EQ(SignatureUrlFor(L"https://h/d/p.pkg?v=1"), L"https://h/d/p.pkg.sig?v=1");
}

// The stand-in's offered build: downloaded with its signature, verified,
// recorded, prompted for, and a Yes reaches the service; an offer whose MD5
// does not match the file leaves nothing behind.
class StandInDownloadTest : public UpdateRoadTest {
 protected:
  void Offer(const std::string& md5) {
    Sql("DELETE FROM offered_version; INSERT INTO offered_version(version, url, md5, retries) VALUES "
        "('2.8.0.0', 'https://services.kinshield.net/downloads/kinshield-2.8.0.0.pkg', '" + md5 + "', 3);"
        "INSERT OR REPLACE INTO downloads(path, content) VALUES "
        "('/downloads/kinshield-2.8.0.0.pkg', CAST('the package' AS BLOB)),"
        "('/downloads/kinshield-2.8.0.0.pkg.sig', X'3082000102');");
    auto offered = m_store.FindOfferedVersion();
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->retries, 3);
    m_host.runDownloads = true;
    CUpdateManager manager(m_host, platform::text::Utf8ToWide(offered->version));
    manager.ProcessUpdateOffer(platform::text::Utf8ToWide(offered->url), platform::text::Utf8ToWide(offered->md5),
                               static_cast<std::int32_t>(offered->retries));
    ASSERT_EQ(m_host.downloadsStarted, 1);
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, L"2.8.0.0"), 1u);
  }
  // The download has ended once it gave its claim back; Stop then waits for
  // the rest of its work.
  void WaitForDownload() {
    ASSERT_TRUE(testkit::WaitUntil([] { return !IsUpdateDownloadRunning(); })) << "the download never ended";
    m_host.download->Stop();
    m_host.download = nullptr;
  }
};

TEST_F(StandInDownloadTest, AVerifiedPackageIsRecordedPromptedAndHandedToTheService) {
  common::refreshd::testing::RecordingUpdateService service;
  const std::wstring packageMd5 = CMD5Checksum::GetBufferMD5("the package", 11);
  Offer(platform::text::WideToUtf8(packageMd5));
  WaitForDownload();
  EXPECT_EQ(m_host.prompts, 1);
  EXPECT_EQ(service.WaitFor(1), std::vector<std::wstring>{L"UPDATE"});
  const fs::path package = m_cache / "kinshield-2.8.0.0.pkg";
  EXPECT_EQ(ReadRegString(HKEY_LOCAL_MACHINE, kUpdatesKey, kUpdateFileValue, L""),
            platform::text::Utf8ToWide(package.string()));
  EXPECT_EQ(ReadRegString(HKEY_LOCAL_MACHINE, kUpdatesKey, kUpdateFileMd5Value, L""), packageMd5);
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, L"2.8.0.0"), 0xDEADBEEFu) << "the attempt counter is forgotten";
  EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, kLastNagTimeValue), static_cast<DWORD>(kNow));
  EXPECT_TRUE(fs::exists(m_cache / "kinshield-2.8.0.0.pkg.sig"));
}

TEST_F(StandInDownloadTest, AMismatchingDownloadIsDeletedAndNothingIsRecorded) {
  SetString(kUpdateFileValue, L"/old/package");
  Offer("0123456789abcdef0123456789abcdef");
  WaitForDownload();
  EXPECT_EQ(m_host.prompts, 0);
  EXPECT_FALSE(fs::exists(m_cache / "kinshield-2.8.0.0.pkg"));
  EXPECT_FALSE(fs::exists(m_cache / "kinshield-2.8.0.0.pkg.sig"));
  EXPECT_EQ(ReadRegString(HKEY_LOCAL_MACHINE, kUpdatesKey, kUpdateFileValue, L"none"), L"none");
  EXPECT_EQ(ReadRegString(HKEY_LOCAL_MACHINE, kUpdatesKey, kUpdateFileMd5Value, L"none"), L"none");
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, L"2.8.0.0"), 1u) << "the attempt stays counted";
}

}  // namespace
}  // namespace client::server
