// The update service program end to end, in the namespace of the core's
// end-to-end tests: "UPDATE" from the installed client that the suite
// started for a logged-on user runs a signed package as root with the
// installer switches and records the run; an unsigned, re-signed or older
// package never runs; the request from another program or user, or from the
// client program run by the user (preloaded, or exec'd while a child kept
// the connection), is refused; the service deletes nothing it did not make;
// a service killed in the middle of an update leaves no copy of the package
// behind once it starts again; SIGTERM ends the service with its socket.
//
// Needs root (another uid, a mount namespace); skips with the reason where
// it cannot run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/md5/md5_checksum.h"
#include "common/refreshd/refreshd_names.h"
#include "platform/folders/known_folders.h"
#include "platform/process/process_list.h"
#include "platform/registry/reg_key.h"
#include "platform/session/login_records.h"
#include "platform/signing/signed_file.h"
#include "platform/signing/signer.h"
#include "platform/text/codec.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/trust_probe.h"
#include "tests/e2e/user_process.h"
#include "tests/testkit/wait_until.h"

namespace {

namespace fs = std::filesystem;
using e2e::Environment;
using e2e::Installation;
using e2e::ReadFile;

constexpr const char* kUpdatePipe = "BKWCore_Update";
constexpr const char* kInstalledVersion = "2.7.0.800";

void WriteFile(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_at.skip.empty()) GTEST_SKIP() << m_at.skip;
    // The installed client: a root-owned folder named as the install folder,
    // holding the client program (the trust probe under the client's name).
    m_clientInstall = std::make_unique<e2e::ClientInstall>(m_at, "kinshield-update-test");
    m_install = m_clientInstall->program.parent_path();
    m_client = m_clientInstall->program;
    m_otherProgram = m_at.programs / "kspipe";
    fs::copy_file(KS_KSPIPE_PROGRAM, m_otherProgram, fs::copy_options::overwrite_existing);
    chmod(m_otherProgram.c_str(), 0755);
    m_savedDir = ReadHklm(L"Software\\Brackwater\\Settings", L"Dir");
    e2e::SetText(L"Software\\Brackwater\\Settings", L"Dir", m_install.string());
    m_savedVersion = ReadHklm(common::refreshd::kVersionKey, common::refreshd::kAppVerValue);
    e2e::SetText(common::refreshd::kVersionKey, common::refreshd::kAppVerValue, kInstalledVersion);

    // The user's logon: a process of the user's own, named by a login record.
    m_logon = std::make_unique<e2e::Background>(m_at.uid, std::vector<std::string>{"/bin/sleep", "600"}, Environment(),
                                                (m_at.root / "update-logon.out").string());
    ASSERT_TRUE(platform::session::WriteLoginRecords(
        platform::session::LoginRecordsFile(), {{e2e::kUserName, "pts/8", static_cast<std::uint32_t>(m_logon->pid())}}));

    // The package: a script of a newer version that leaves its command line
    // behind, readable by the user who downloaded it.
    m_downloads = e2e::UserWritableFolder();
    m_package = m_downloads / "setup.sh";
    m_marker = m_at.root / "update-ran.txt";
    fs::remove(m_marker);
    WritePackage("2.7.1.0");
    {
      platform::registry::RegKey updates;
      if (updates.Open(HKEY_LOCAL_MACHINE, common::refreshd::kUpdatesKey, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
        updates.DeleteValue(common::refreshd::kInstallationSuccessValue);
      }
    }

    m_socket = platform::folders::SocketFolder() / kUpdatePipe;
    StartService();
  }

  void StartService() {
    m_service = std::make_unique<e2e::Background>(0, std::vector<std::string>{KS_REFRESHD_PROGRAM}, Environment(),
                                                  Out().string(), Err().string());
    testkit::WaitUntil([&] { return fs::exists(m_socket) || !m_service->running(); });
    ASSERT_TRUE(fs::exists(m_socket)) << ReadFile(Err());
  }

  // The package script, declaring `version` (none when empty), running
  // `more` before it leaves its mark.
  void WritePackage(const std::string& version, const std::string& more = "") {
    std::string script = "#!/bin/sh\n";
    if (!version.empty()) script += "# BrackwaterPackageVersion=" + version + "\n";
    script += more + "echo \"$(basename \"$0\") $* $(id -u)\" > '" + m_marker.string() + "'\n";
    WriteFile(m_package, script);
    chmod(m_package.c_str(), 0755);
  }

  // The service's own run folders (its copies of packages).
  static std::vector<std::string> Staged() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Staging(), error)) {
      if (entry.path().filename().string().rfind("run-", 0) == 0) names.push_back(entry.path().filename());
    }
    return names;
  }
  static fs::path Staging() { return platform::folders::UnderRoot("/var/lib/kinshield/refreshd"); }

  void TearDown() override {
    if (m_service) {
      EXPECT_EQ(m_service->Stop(), 0) << ReadFile(Err());
      EXPECT_FALSE(fs::exists(m_socket)) << "the socket outlived the service";
    }
    if (m_logon) m_logon->Stop();
    if (!m_at.skip.empty()) return;
    e2e::SetText(L"Software\\Brackwater\\Settings", L"Dir", m_savedDir);
    e2e::SetText(common::refreshd::kVersionKey, common::refreshd::kAppVerValue, m_savedVersion);
  }

  static std::string ReadHklm(const wchar_t* key, const wchar_t* name) {
    platform::registry::RegKey opened;
    std::wstring value;
    if (opened.Open(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS || opened.QueryString(name, value) != ERROR_SUCCESS) {
      return {};
    }
    value.resize(std::wstring_view(value.c_str()).size());
    return platform::text::WideToUtf8(value);
  }

  static DWORD InstallationSuccess() {
    platform::registry::RegKey opened;
    DWORD value = 0;
    if (opened.Open(HKEY_LOCAL_MACHINE, common::refreshd::kUpdatesKey) != ERROR_SUCCESS ||
        opened.QueryDword(common::refreshd::kInstallationSuccessValue, value) != ERROR_SUCCESS) {
      return 0;
    }
    return value;
  }

  void Sign(const std::string& signer) {
    const std::string content = ReadFile(m_package);
    const fs::path pki = KS_TEST_PKI_DIR;
    const auto signature = platform::signing::SignDetached(
        {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}, ReadFile(pki / (signer + ".key")),
        ReadFile(pki / (signer + ".pem")));
    ASSERT_FALSE(signature.empty());
    WriteFile(platform::signing::SignatureFileFor(m_package), std::string(signature.begin(), signature.end()));
  }

  // What the client records before it sends "UPDATE" (any user may have
  // these values written through the core's request pipe, as the client
  // does).
  void Record() { Record(m_package, platform::text::WideToUtf8(CMD5Checksum::GetFileMD5(m_package))); }
  static void Record(const fs::path& package, const std::string& md5) {
    e2e::SetText(common::refreshd::kUpdatesKey, common::refreshd::kUpdateFileValue, package.string());
    e2e::SetText(common::refreshd::kUpdatesKey, common::refreshd::kUpdateFileMd5Value, md5);
  }

  // The answer to "UPDATE" from the client the suite started for the user.
  std::string SendFromStartedClient() {
    const fs::path out = m_downloads / "started.out";
    fs::remove(out);
    EXPECT_EQ(core::service::StartClientProgram(m_at.uid, m_client,
                                                {m_client.string(), "send", kUpdatePipe, "UPDATE", out.string()},
                                                Environment()),
              platform::launch::LaunchResult::Ok);
    return e2e::WaitForText(out, std::chrono::seconds(90));
  }

  // The program's answer as `uid`; "!<exit code>" when it gave none.
  std::string SendUpdate(std::uint32_t uid, const fs::path& program) {
    const e2e::RunResult result =
        e2e::RunAs(uid, {program.string(), "--timeout", "60000", kUpdatePipe, "UPDATE"}, Environment(),
                   std::chrono::seconds(90));
    if (result.exitCode != 0) return "!" + std::to_string(result.exitCode);
    return result.output;
  }

  fs::path Out() const { return m_at.root / "refreshd.out"; }
  fs::path Err() const { return m_at.root / "refreshd.err"; }

  Installation& m_at = Installation::Get();
  std::unique_ptr<e2e::ClientInstall> m_clientInstall;
  fs::path m_install;
  fs::path m_client;
  fs::path m_otherProgram;
  std::string m_savedDir;
  std::string m_savedVersion;
  fs::path m_downloads;
  fs::path m_package;
  fs::path m_marker;
  fs::path m_socket;
  std::unique_ptr<e2e::Background> m_logon;
  std::unique_ptr<e2e::Background> m_service;
};

TEST_F(UpdateServiceTest, TheInstalledClientHasASignedPackageRunAsRoot) {
  Sign("signer");
  Record();
  EXPECT_EQ(SendFromStartedClient(), "ACK");
  EXPECT_EQ(ReadFile(m_marker), "setup.sh /s /qu 0\n") << ReadFile(Err());
  EXPECT_EQ(InstallationSuccess(), 1u);
  EXPECT_TRUE(fs::exists(m_package));
}

TEST_F(UpdateServiceTest, AnUnsignedOrReSignedPackageNeverRuns) {
  for (const std::string signer : {"", "other-signer"}) {
    SCOPED_TRACE(signer.empty() ? "unsigned" : signer);
    if (!signer.empty()) Sign(signer);
    Record();
    EXPECT_EQ(SendFromStartedClient(), "ACK");
    EXPECT_FALSE(fs::exists(m_marker));
    EXPECT_EQ(InstallationSuccess(), 0u);
    EXPECT_TRUE(fs::exists(m_package)) << "the download is the client's";
    EXPECT_NE(ReadFile(Err()).find("refused the package"), std::string::npos) << ReadFile(Err());
    EXPECT_TRUE(Staged().empty());
  }
}

// A user names a root-only file, with its signature, as the package: the
// check fails, whoever sent the request (root here, the client below), and
// the service deletes neither.
TEST_F(UpdateServiceTest, TheServiceDeletesNothingItDidNotMake) {
  const fs::path secrets = m_at.root / "root-only";
  fs::create_directories(secrets);
  chmod(secrets.c_str(), 0700);
  const fs::path secret = secrets / "secret.key";
  WriteFile(secret, "root's own\n");
  WriteFile(platform::signing::SignatureFileFor(secret), "its signature\n");
  chmod(secret.c_str(), 0600);
  Record(secret, "00000000000000000000000000000000");
  EXPECT_EQ(SendUpdate(0, m_otherProgram), "ACK\n");
  EXPECT_EQ(SendFromStartedClient(), "ACK");
  EXPECT_EQ(ReadFile(secret), "root's own\n");
  EXPECT_EQ(ReadFile(platform::signing::SignatureFileFor(secret)), "its signature\n");
  EXPECT_NE(ReadFile(Err()).find("refused the package " + secret.string() + ": checksum mismatch"), std::string::npos)
      << ReadFile(Err());
  EXPECT_TRUE(Staged().empty());
}

// An older installer the suite once signed, or one that does not say its
// version, never runs over the installed version.
TEST_F(UpdateServiceTest, AnOlderSignedPackageNeverRuns) {
  struct Case {
    const char* declared;
    const char* refusal;
  } const cases[] = {
      {"2.6.0.900", "older than the installed version (2.6.0.900, installed 2.7.0.800)"},
      {"", "the package declares no version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    WritePackage(c.declared);
    Sign("signer");
    Record();
    EXPECT_EQ(SendFromStartedClient(), "ACK");
    EXPECT_FALSE(fs::exists(m_marker));
    EXPECT_EQ(InstallationSuccess(), 0u);
    EXPECT_NE(ReadFile(Err()).find(c.refusal), std::string::npos) << ReadFile(Err());
  }
  // The installed version itself may be installed again.
  WritePackage(kInstalledVersion);
  Sign("signer");
  Record();
  EXPECT_EQ(SendFromStartedClient(), "ACK");
  EXPECT_EQ(ReadFile(m_marker), "setup.sh /s /qu 0\n") << ReadFile(Err());
}

// Killed while its installer runs, the service leaves its copy of the
// package; the next start keeps it while the installer still uses it and
// removes it once it does not.
TEST_F(UpdateServiceTest, AKilledServicesCopyOfThePackageGoesAtTheNextStart) {
  const fs::path go = m_at.root / "update-go";
  const fs::path started = m_at.root / "update-started";
  fs::remove(go);
  fs::remove(started);
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  struct LetGo {
    fs::path fifo;
    bool done = false;
    void operator()() {
      if (!done) std::ofstream(fifo) << "go\n";
      done = true;
    }
    ~LetGo() { (*this)(); }
  } letGo{go};
  WritePackage("2.7.1.0", "touch '" + started.string() + "'\nread line < '" + go.string() + "'\n");
  Sign("signer");
  Record();
  // The client the suite started sends it and waits for the answer.
  std::int32_t client = 0;
  ASSERT_EQ(core::service::StartClientProgram(
                m_at.uid, m_client,
                {m_client.string(), "send", kUpdatePipe, "UPDATE", (m_downloads / "killed.out").string()}, Environment(),
                &client),
            platform::launch::LaunchResult::Ok);
  testkit::WaitUntil([&] { return fs::exists(started); });
  ASSERT_TRUE(fs::exists(started)) << ReadFile(Err());
  ASSERT_EQ(Staged().size(), 1u);
  const std::string copy = Staged()[0];

  ::kill(m_service->pid(), SIGKILL);
  m_service->WaitForExit(std::chrono::seconds(20));
  // The client's question ends with the service; it writes what it got.
  EXPECT_NE(e2e::WaitForText(m_downloads / "killed.out"), "");
  fs::remove(m_socket);  // a killed service leaves it, as any killed server would
  StartService();
  EXPECT_EQ(Staged(), std::vector<std::string>{copy});
  EXPECT_NE(ReadFile(Err()).find("kept 1 staging folder(s)"), std::string::npos) << ReadFile(Err());

  letGo();
  EXPECT_TRUE(testkit::WaitUntil([&] { return !platform::process::IsFolderInUse(Staging() / copy); }))
      << "the installer still holds its folder";
  EXPECT_EQ(ReadFile(m_marker), "setup.sh /s /qu 0\n") << "the installer ran to its end";
  EXPECT_EQ(m_service->Stop(), 0) << ReadFile(Err());
  StartService();
  EXPECT_TRUE(Staged().empty());
  EXPECT_NE(ReadFile(Err()).find("removed 1 staging folder(s)"), std::string::npos) << ReadFile(Err());
}

TEST_F(UpdateServiceTest, AnUpdateFromAnotherProgramOrUserIsRefused) {
  Sign("signer");
  Record();
  // The user's own program other than the client.
  EXPECT_EQ(SendUpdate(m_at.uid, m_otherProgram), "ACK\n");
  // The client program run by a user who is not logged on.
  const fs::path out = m_downloads / "stranger.out";
  EXPECT_EQ(e2e::RunAs(m_at.uid + 1, {m_client.string(), "send", kUpdatePipe, "UPDATE", out.string()}, Environment()).exitCode,
            0);
  EXPECT_EQ(ReadFile(out), "ACK");
  EXPECT_FALSE(fs::exists(m_marker));
  EXPECT_EQ(InstallationSuccess(), 0u);
  EXPECT_TRUE(fs::exists(m_package)) << "a refused request deletes nothing";
  const std::string log = ReadFile(Err());
  EXPECT_NE(log.find("update refused: requested by a program other than the installed client"), std::string::npos)
      << log;
  EXPECT_NE(log.find("update refused: requested by the client outside a logon session"), std::string::npos) << log;
}

// The client program as the user runs it, with a library of the user's
// preloaded, or exec'd by a program of the user's while a child of that
// program keeps the connection and sends in its name: not the client the
// suite started, so nothing runs. The client the suite started is obeyed.
TEST_F(UpdateServiceTest, TheUsersOwnRunOfTheClientIsRefusedPreloadedOrForked) {
  Sign("signer");
  Record();
  const auto tookRequestFrom = [this](pid_t pid) {
    return ReadFile(Err()).find("(uid " + std::to_string(m_at.uid) + " pid " + std::to_string(pid) + ")") !=
           std::string::npos;
  };
  const e2e::Answers answers = e2e::SendAsEachSender(m_at, *m_clientInstall, kUpdatePipe, "UPDATE", tookRequestFrom);
  EXPECT_EQ(answers.preloaded, "ACK");
  EXPECT_EQ(answers.forked, "ACK");
  const std::string log = ReadFile(Err());
  EXPECT_EQ(e2e::CountOf(log, "update refused: requested by the client program, but not the genuine client"), 2u)
      << log;
  EXPECT_EQ(answers.started, "ACK");
  EXPECT_EQ(ReadFile(m_marker), "setup.sh /s /qu 0\n") << ReadFile(Err());
  EXPECT_EQ(e2e::CountOf(ReadFile(Err()), "update requested by the installed client"), 1u) << ReadFile(Err());
}

}  // namespace
