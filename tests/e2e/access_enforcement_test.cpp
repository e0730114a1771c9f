// The suite's access protection enforced for real, in the namespace of the
// core's end-to-end tests: the platform's access-control engine and filter
// libraries installed and trusted, a data file and a registry value that the
// test user could change before, and protection started by the core's class.
//
// Needs root (another uid, fanotify, owners and modes); skips with the reason
// where it cannot run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/service/access/access_protection.h"
#include "core/service/access/logon_session_check.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/key_name.h"
#include "platform/registry/winreg.h"
#include "platform/session/login_records.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/user_process.h"
#include "tests/testkit/platform_install.h"

namespace {

namespace fs = std::filesystem;
using e2e::Environment;
using e2e::Installation;

struct Protected {
  fs::path dataFile;
  fs::path valueFile;
  fs::path excludedCat;  // a copy of cat in the suite's program folder
};

// The machine before protection: the data file and the Settings key's value
// file and folder the test user's, the suite's program folder with a cat.
Protected Prepare(const Installation& at) {
  testkit::InstallSignedLibrary(KS_NRVKVGA_LIBRARY, at.root / "opt" / "norvane");
  testkit::InstallSignedLibrary(KS_NRVAPFA_LIBRARY, at.root / "opt" / "norvane");

  Protected p;
  const fs::path data = platform::folders::CommonAppData() / "Brackwater";
  fs::create_directories(data);
  for (fs::path folder = data; folder != at.root && folder.has_relative_path(); folder = folder.parent_path()) {
    chmod(folder.c_str(), 0755);
  }
  p.dataFile = data / "user.prefs";
  std::ofstream(p.dataFile) << "prefs\n";
  EXPECT_EQ(chown(data.c_str(), at.uid, at.uid), 0);
  EXPECT_EQ(chown(p.dataFile.c_str(), at.uid, at.uid), 0);

  const std::wstring locale = L"en-US";
  EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", L"Locale", REG_SZ, locale.c_str(),
                            static_cast<DWORD>((locale.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  using platform::registry::SubKeyEntry;
  const fs::path key = platform::folders::RegistryFolder() / "HKLM" / SubKeyEntry(L"Software") /
                       SubKeyEntry(L"Brackwater") / SubKeyEntry(L"Settings");
  p.valueFile = key / platform::registry::ValueEntry(L"Locale");
  EXPECT_TRUE(fs::exists(p.valueFile)) << p.valueFile;
  for (fs::path folder = key; folder != at.root && folder.has_relative_path(); folder = folder.parent_path()) {
    chmod(folder.c_str(), 0755);
  }
  EXPECT_EQ(chown(key.c_str(), at.uid, at.uid), 0);
  EXPECT_EQ(chown(p.valueFile.c_str(), at.uid, at.uid), 0);

  const fs::path programs = at.root / "opt" / "kinshield";
  fs::create_directories(programs);
  chmod(programs.c_str(), 0755);
  p.excludedCat = programs / "cat";
  fs::copy_file("/usr/bin/cat", p.excludedCat, fs::copy_options::overwrite_existing);
  return p;
}

int UserShell(const Installation& at, const std::string& command) {
  return e2e::RunAs(at.uid, {"/bin/sh", "-c", command}, Environment()).exitCode;
}

e2e::RunResult RootCat(const std::string& cat, const fs::path& file) {
  return e2e::RunAs(0, {cat, file.string()}, Environment());
}

TEST(AccessEnforcementTest, ProtectionStopsUserAndForeignRootUntilTheClientStopsIt) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) GTEST_SKIP() << at.skip;
  const Protected p = Prepare(at);
  const std::string append = "echo more >> ";
  ASSERT_EQ(UserShell(at, append + p.dataFile.string()), 0) << "the user can change the file before";

  core::service::CAccessProtection protection;
  ASSERT_TRUE(protection.StartAccessProtection());

  struct Denied {
    const char* what;
    std::string command;
  };
  const Denied denied[] = {
      {"change the data file", append + p.dataFile.string()},
      {"delete the data file", "rm -f " + p.dataFile.string() + " && test ! -e " + p.dataFile.string()},
      {"change the registry value", append + p.valueFile.string()},
      {"delete the registry value", "rm -f " + p.valueFile.string() + " && test ! -e " + p.valueFile.string()},
  };
  for (const Denied& d : denied) {
    EXPECT_NE(UserShell(at, d.command), 0) << "the user could " << d.what;
  }
  EXPECT_NE(RootCat("/usr/bin/cat", p.dataFile).exitCode, 0) << "root's own cat is not one of the suite's programs";
  const e2e::RunResult excluded = RootCat(p.excludedCat.string(), p.dataFile);
  EXPECT_EQ(excluded.exitCode, 0);
  EXPECT_EQ(excluded.output.rfind("prefs\n", 0), 0u) << excluded.output;

  // The request comes from the user's client, a process of the user's logon.
  e2e::Background client(at.uid, {"/bin/sleep", "600"}, Environment(), (at.root / "client.out").string());
  ASSERT_TRUE(platform::session::WriteLoginRecords(platform::session::LoginRecordsFile(),
                                                   {{e2e::kUserName, "pts/7", static_cast<std::uint32_t>(client.pid())}}));
  EXPECT_FALSE(core::service::PeerOwnsLogonSession(0, static_cast<std::uint32_t>(client.pid())));
  ASSERT_TRUE(core::service::AcceptStopAccessProtection(at.uid, static_cast<std::uint32_t>(client.pid())));
  protection.StopAccessProtection();

  EXPECT_EQ(RootCat("/usr/bin/cat", p.dataFile).exitCode, 0);
  EXPECT_EQ(RootCat(p.excludedCat.string(), p.dataFile).exitCode, 0);
  EXPECT_EQ(UserShell(at, append + p.dataFile.string()), 0);
  EXPECT_EQ(UserShell(at, append + p.valueFile.string()), 0);
}

}  // namespace
