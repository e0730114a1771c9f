// The update road on the installed layout, with access protection on: the
// update service where the package puts it (the client's install folder,
// which the protection knows as the suite's program folder) takes the
// package a member's client downloaded into the data folder, runs it once
// however many members' clients hand the offer over, and the version it
// installs is read back; an older package still never runs.
//
// Needs root (fanotify, other uids, a mount namespace); skips with the
// reason where it cannot run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/md5/md5_checksum.h"
#include "common/refreshd/refreshd_names.h"
#include "core/service/access/access_protection.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/reg_key.h"
#include "platform/session/login_records.h"
#include "platform/signing/signed_file.h"
#include "platform/signing/signer.h"
#include "platform/text/codec.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/root_restore.h"
#include "tests/e2e/trust_probe.h"
#include "tests/e2e/user_process.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/wait_until.h"

namespace {

namespace fs = std::filesystem;
using e2e::Environment;
using e2e::Installation;
using e2e::ReadFile;

constexpr const char* kInstalledUpdatePipe = "BKWCore_Update";

std::string InstalledVersion() {
  platform::registry::RegKey key;
  std::wstring value;
  if (key.Open(HKEY_LOCAL_MACHINE, common::refreshd::kVersionKey) != ERROR_SUCCESS ||
      key.QueryString(common::refreshd::kAppVerValue, value) != ERROR_SUCCESS) {
    return {};
  }
  value.resize(std::wstring_view(value.c_str()).size());
  return platform::text::WideToUtf8(value);
}

class InstalledUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_at.skip.empty()) GTEST_SKIP() << m_at.skip;
    m_second = e2e::SecondUser(m_at);
    if (m_second == 0) GTEST_SKIP() << "no second test user";
    // What the test puts in the shared root goes when it ends: a client
    // program left in the install folder would be started by every later
    // test's core in place of that test's own client.
    m_programs = m_at.root / "opt" / "kinshield";
    m_restore.KeepMode(m_programs);
    for (const char* program : {"ksd", "refreshd", "ksreg"}) m_restore.KeepPath(m_programs / program);
    m_restore.KeepPath(m_at.root / "home" / e2e::kSecondUserName);
    m_restore.KeepPath(platform::session::LoginRecordsFile());
    m_restore.KeepMachineValue(common::refreshd::kVersionKey, common::refreshd::kAppVerValue);
    for (const wchar_t* value : {common::refreshd::kUpdateFileValue, common::refreshd::kUpdateFileMd5Value,
                                 common::refreshd::kInstallationSuccessValue}) {
      m_restore.KeepMachineValue(common::refreshd::kUpdatesKey, value);
    }
    e2e::MakeHome(m_second, e2e::kSecondUserName);
    // The install folder as the package lays it out: the client (the trust
    // probe under its name), the update service and the registry tool the
    // maintainer scripts write the version with; the platform's access
    // control beside the other platform libraries.
    m_client = std::make_unique<e2e::ClientInstall>(m_at, "kinshield");
    ASSERT_EQ(m_client->program.parent_path(), m_programs);
    testkit::InstallProgram(KS_REFRESHD_PROGRAM, m_programs, "refreshd");
    testkit::InstallProgram(KS_KSREG_PROGRAM, m_programs, "ksreg");
    for (const char* library : {KS_NRVKVGA_LIBRARY, KS_NRVAPFA_LIBRARY}) {
      testkit::InstallSignedLibrary(library, m_at.root / "opt" / "norvane");
    }
    e2e::SetText(common::refreshd::kVersionKey, common::refreshd::kAppVerValue, "2.7.0.800");

    // Both members are logged on, each in a session of her own (a login
    // counts once per session).
    for (std::uint32_t uid : {m_at.uid, m_second}) {
      m_logons.push_back(std::make_unique<e2e::Background>(
          uid, std::vector<std::string>{"/usr/bin/setsid", "/bin/sleep", "600"}, Environment(), "/dev/null"));
    }
    ASSERT_TRUE(platform::session::WriteLoginRecords(
        platform::session::LoginRecordsFile(),
        {{e2e::kUserName, "pts/5", static_cast<std::uint32_t>(m_logons[0]->pid())},
         {e2e::kSecondUserName, "pts/6", static_cast<std::uint32_t>(m_logons[1]->pid())}}));

    // The updates folder in the data folder, where the first member's
    // client downloaded the offered package.
    m_updates = platform::folders::DataFolder() / "updates";
    m_restore.KeepPath(m_updates);
    for (fs::path folder = m_updates.parent_path(); folder != m_at.root; folder = folder.parent_path()) {
      m_restore.KeepMode(folder);
    }
    fs::create_directories(m_updates);
    for (fs::path folder = m_updates; folder != m_at.root; folder = folder.parent_path()) chmod(folder.c_str(), 0755);
    m_marker = m_at.root / "installed-update.txt";
    m_restore.KeepPath(m_marker);
    fs::remove(m_marker);
  }

  void TearDown() override {
    if (m_service) {
      EXPECT_EQ(m_service->Stop(), 0) << ReadFile(Err());
    }
    if (m_protection) m_protection->StopAccessProtection();
    std::error_code ignored;
    for (const char* library : {KS_NRVKVGA_LIBRARY, KS_NRVAPFA_LIBRARY}) {
      const fs::path installed = m_at.root / "opt" / "norvane" / fs::path(library).filename();
      fs::remove(installed, ignored);
      fs::remove(platform::signing::SignatureFileFor(installed), ignored);
    }
    fs::remove_all(platform::folders::UnderRoot("/var/lib/kinshield/refreshd"), ignored);
  }

  // The update package of `version` as the suite makes it (a signed
  // installer that says its version), doing what the package's maintainer
  // scripts do with the version: it writes AppVer. Recorded as the client
  // records its download, the member's own file.
  fs::path OfferPackage(const std::string& version) {
    const fs::path package = m_updates / ("kinshield-setup-" + version + ".run");
    m_restore.KeepPath(package);
    m_restore.KeepPath(platform::signing::SignatureFileFor(package));
    std::ofstream(package) << "#!/bin/sh\n# BrackwaterPackageVersion=" << version << "\n"
                           << "echo \"$(basename \"$0\") $* $(id -u)\" >> '" << m_marker.string() << "'\n"
                           << "'" << (m_programs / "ksreg").string()
                           << "' add 'HKLM\\Software\\Brackwater\\Version' /v AppVer /t REG_SZ /d " << version
                           << " /f\n";
    const std::string content = ReadFile(package);
    const fs::path pki = KS_TEST_PKI_DIR;
    const auto signature = platform::signing::SignDetached(
        {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}, ReadFile(pki / "signer.key"),
        ReadFile(pki / "signer.pem"));
    EXPECT_FALSE(signature.empty());
    std::ofstream(platform::signing::SignatureFileFor(package), std::ios::binary)
        << std::string(signature.begin(), signature.end());
    for (const fs::path& file : {package, platform::signing::SignatureFileFor(package)}) {
      EXPECT_EQ(chown(file.c_str(), m_at.uid, m_at.uid), 0);
      chmod(file.c_str(), 0644);
    }
    e2e::SetText(common::refreshd::kUpdatesKey, common::refreshd::kUpdateFileValue, package.string());
    e2e::SetText(common::refreshd::kUpdatesKey, common::refreshd::kUpdateFileMd5Value,
                 platform::text::WideToUtf8(CMD5Checksum::GetFileMD5(package)));
    return package;
  }

  // Access protection on, then the update service started from `program`.
  void StartProtectedService(const fs::path& program) {
    m_protection = std::make_unique<core::service::CAccessProtection>();
    ASSERT_TRUE(m_protection->StartAccessProtection());
    m_service = std::make_unique<e2e::Background>(0, std::vector<std::string>{program.string()}, Environment(),
                                                  (m_at.root / "installed-refreshd.out").string(), Err().string());
    const fs::path socket = platform::folders::SocketFolder() / kInstalledUpdatePipe;
    testkit::WaitUntil([&] { return fs::exists(socket) || !m_service->running(); });
    ASSERT_TRUE(fs::exists(socket)) << ReadFile(Err());
  }

  // "UPDATE" from the client the suite started for the member `uid`; its
  // answer comes once the service has done the request's work.
  std::string HandOver(std::uint32_t uid) {
    const fs::path out = m_client->outputs / ("update-" + std::to_string(uid) + ".out");
    fs::remove(out);
    EXPECT_EQ(core::service::StartClientProgram(
                  uid, m_client->program, {m_client->program.string(), "send", kInstalledUpdatePipe, "UPDATE", out.string()},
                  Environment()),
              platform::launch::LaunchResult::Ok);
    return e2e::WaitForText(out, std::chrono::seconds(90));
  }

  fs::path Err() const { return m_at.root / "installed-refreshd.err"; }

  Installation& m_at = Installation::Get();
  // Destroyed last: put back once the service and the client have gone.
  e2e::RootRestore m_restore;
  std::uint32_t m_second = 0;
  std::unique_ptr<e2e::ClientInstall> m_client;
  fs::path m_programs;
  fs::path m_updates;
  fs::path m_marker;
  std::vector<std::unique_ptr<e2e::Background>> m_logons;
  std::unique_ptr<core::service::CAccessProtection> m_protection;
  std::unique_ptr<e2e::Background> m_service;
};

TEST_F(InstalledUpdateTest, TheInstalledServiceRunsAnOfferOnceUnderProtectionAndTheNewVersionIsReadBack) {
  OfferPackage("2.7.1.0");
  StartProtectedService(m_programs / "refreshd");
  // Each member's client got the offer, downloaded nothing new (the
  // package is in place) and hands it over.
  EXPECT_EQ(HandOver(m_at.uid), "ACK");
  EXPECT_EQ(HandOver(m_second), "ACK");
  EXPECT_EQ(ReadFile(m_marker), "kinshield-setup-2.7.1.0.run /s /qu 0\n") << ReadFile(Err());
  EXPECT_NE(ReadFile(Err()).find("this package was started already"), std::string::npos) << ReadFile(Err());
  EXPECT_EQ(InstalledVersion(), "2.7.1.0");

  OfferPackage("2.7.0.900");
  EXPECT_EQ(HandOver(m_second), "ACK");
  EXPECT_EQ(ReadFile(m_marker), "kinshield-setup-2.7.1.0.run /s /qu 0\n");
  EXPECT_NE(ReadFile(Err()).find("older than the installed version (2.7.0.900, installed 2.7.1.0)"), std::string::npos)
      << ReadFile(Err());
  EXPECT_EQ(InstalledVersion(), "2.7.1.0");
}

}  // namespace
