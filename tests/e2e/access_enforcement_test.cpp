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
#include <system_error>
#include <vector>

#include "core/service/access/access_protection.h"
#include "core/service/access/logon_session_check.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/key_name.h"
#include "platform/registry/winreg.h"
#include "platform/session/login_records.h"
#include "platform/signing/signed_file.h"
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

// The access-control libraries installed for this test, and the data file
// and registry value handed to the test user. The other tests of this
// program share the installation: with the libraries left in place, every
// core they start afterwards protects the data folder for real, and a
// second process of theirs (a second core, a tool) can no longer write its
// debug log there. So the test takes them back when it ends, however it
// ends.
class Restore {
 public:
  explicit Restore(const Installation& at) : m_at(at) {}
  ~Restore() {
    std::error_code ec;
    for (const char* library : {KS_NRVKVGA_LIBRARY, KS_NRVAPFA_LIBRARY}) {
      const fs::path installed = m_at.root / "opt" / "norvane" / fs::path(library).filename();
      fs::remove(installed, ec);
      fs::remove(platform::signing::SignatureFileFor(installed), ec);
    }
    for (const fs::path& given : m_given) {
      if (lchown(given.c_str(), 0, 0) != 0) ADD_FAILURE() << "cannot give " << given << " back to root";
    }
  }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

  // Hands `path` to the test user until the test ends.
  void GiveToUser(const fs::path& path) {
    m_given.push_back(path);
    EXPECT_EQ(chown(path.c_str(), m_at.uid, m_at.uid), 0) << path;
  }

 private:
  const Installation& m_at;
  std::vector<fs::path> m_given;
};

// The machine before protection: the data file and the Settings key's value
// file and folder the test user's, the suite's program folder with a cat.
Protected Prepare(const Installation& at, Restore& restore) {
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
  restore.GiveToUser(data);
  restore.GiveToUser(p.dataFile);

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
  restore.GiveToUser(key);
  restore.GiveToUser(p.valueFile);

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
  Restore restore(at);
  const Protected p = Prepare(at, restore);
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
  ASSERT_TRUE(core::service::PeerOwnsLogonSession(at.uid, static_cast<std::uint32_t>(client.pid())));
  protection.StopAccessProtection();

  EXPECT_EQ(RootCat("/usr/bin/cat", p.dataFile).exitCode, 0);
  EXPECT_EQ(RootCat(p.excludedCat.string(), p.dataFile).exitCode, 0);
  EXPECT_EQ(UserShell(at, append + p.dataFile.string()), 0);
  EXPECT_EQ(UserShell(at, append + p.valueFile.string()), 0);
}

}  // namespace
