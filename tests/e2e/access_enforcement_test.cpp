// The suite's access protection enforced for real, in the namespace of the
// core's end-to-end tests: the platform's access-control engine and filter
// libraries installed and trusted, a data file and a registry value that the
// test user could change before, and protection started by the core's class.
//
// Needs root (another uid, fanotify, owners and modes); skips with the reason
// where it cannot run.
//
// The user's ways to root through protection: a setuid program of hers that
// protection made root's, and a name she swaps for a link while protection
// takes or gives back owners and modes (here at every step, through the
// engine's hook, rather than by racing).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/service/access/access_platform.h"
#include "core/service/access/access_protection.h"
#include "core/service/access/logon_session_check.h"
#include "platform/folders/known_folders.h"
#include "platform/nrvkvga/engine/control_objects.h"
#include "platform/nrvkvga/engine/engine.h"
#include "platform/nrvkvga/kvg_control.h"
#include "platform/registry/key_name.h"
#include "platform/registry/winreg.h"
#include "platform/session/login_records.h"
#include "platform/signing/signed_file.h"
#include "platform/text/codec.h"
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
    for (const fs::path& made : m_made) fs::remove(made, ec);
  }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

  // A file the test puts in the suite's folders, gone when the test ends.
  void Made(const fs::path& path) { m_made.push_back(path); }

  // Hands `path` to the test user until the test ends.
  void GiveToUser(const fs::path& path) {
    m_given.push_back(path);
    EXPECT_EQ(chown(path.c_str(), m_at.uid, m_at.uid), 0) << path;
  }

 private:
  const Installation& m_at;
  std::vector<fs::path> m_given;
  std::vector<fs::path> m_made;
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
  if (!fs::exists(p.dataFile)) restore.Made(p.dataFile);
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
  if (!fs::exists(p.excludedCat)) restore.Made(p.excludedCat);
  fs::copy_file("/usr/bin/cat", p.excludedCat, fs::copy_options::overwrite_existing);
  return p;
}

int UserShell(const Installation& at, const std::string& command) {
  return e2e::RunAs(at.uid, {"/bin/sh", "-c", command}, Environment()).exitCode;
}

struct Stat {
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;
  friend bool operator==(const Stat&, const Stat&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Stat& s) {
    return out << "uid " << s.uid << " mode " << std::oct << s.mode << std::dec;
  }
};

Stat StatOf(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {0xFFFFFFFFu, 0};
  return {st.st_uid, st.st_mode & 07777u};
}

// The platform of the core's access protection with an engine of this
// test's own in place of the engine's library: the same engine, with a hook
// between its steps.
core::service::AccessPlatform HookedPlatform(const std::shared_ptr<platform::kvg::Engine>& engine) {
  core::service::AccessPlatform hooked = core::service::AccessPlatform::System();
  auto system = hooked.getInterface;
  hooked.getInterface = [engine, system](const wchar_t* library, const char* name, void** object) -> HRESULT {
    if (std::wstring_view(library) != NrvKvg::kKvgLibraryName) return system(library, name, object);
    *object = platform::kvg::NewControlFactory(engine);
    return *object != nullptr ? S_OK : E_FAIL;
  };
  hooked.unloadKvgLibrary = [] {};
  return hooked;
}

e2e::RunResult RootCat(const std::string& cat, const fs::path& file) {
  return e2e::RunAs(0, {cat, file.string()}, Environment());
}

int RootShell(const std::string& command) { return e2e::RunAs(0, {"/bin/sh", "-c", command}, Environment()).exitCode; }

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
  // Root's own programs are none of the suite's: they may read the data
  // file, as reads are judged as reads, but not change it.
  EXPECT_NE(RootShell(append + p.dataFile.string()), 0) << "root's own shell changed the data file";
  const e2e::RunResult rootRead = RootCat("/usr/bin/cat", p.dataFile);
  EXPECT_EQ(rootRead.exitCode, 0) << "root's own cat could not read the data file";
  EXPECT_EQ(rootRead.output.rfind("prefs\n", 0), 0u) << rootRead.output;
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

  EXPECT_EQ(RootShell(append + p.dataFile.string()), 0);
  EXPECT_EQ(RootCat(p.excludedCat.string(), p.dataFile).exitCode, 0);
  EXPECT_EQ(UserShell(at, append + p.dataFile.string()), 0);
  EXPECT_EQ(UserShell(at, append + p.valueFile.string()), 0);
}

// The socket filter in every program of a member reads whether provider
// mode is on, where the client is installed and the denied page: while
// protection runs, her programs read those values and no other of the
// suite's protected values, and change none of them.
TEST(AccessEnforcementTest, HerProgramsReadTheSocketFiltersSettingsAndNothingElse) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) GTEST_SKIP() << at.skip;
  Restore restore(at);
  Prepare(at, restore);
  using platform::registry::SubKeyEntry;
  using platform::registry::ValueEntry;
  const fs::path brackwater = platform::folders::RegistryFolder() / "HKLM" / SubKeyEntry(L"Software") /
                              SubKeyEntry(L"Brackwater");
  const unsigned char guid[16] = {0x4b, 0x53};
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackwater\\GUID", L"1", REG_BINARY, guid, sizeof guid),
            ERROR_SUCCESS);
  const DWORD affiliate = 7;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", L"AffID", REG_DWORD, &affiliate,
                            sizeof affiliate),
            ERROR_SUCCESS);
  e2e::SetText(L"Software\\Brackwater\\Settings", L"DeniedURL", "blocked.example");
  e2e::SetText(L"Software\\Brackwater\\Settings", L"ServiceWord", "the service's word");
  e2e::SetText(L"Software\\Brackwater\\Connections", L"kstestuser", "4101");
  for (const char* key : {"GUID", "Connections"}) {
    for (fs::path folder = brackwater / SubKeyEntry(platform::text::Utf8ToWide(key)); folder != at.root;
         folder = folder.parent_path()) {
      chmod(folder.c_str(), 0755);
    }
  }
  const fs::path settings = brackwater / SubKeyEntry(L"Settings");
  const struct {
    fs::path file;
    bool readable;
  } values[] = {
      {brackwater / SubKeyEntry(L"GUID") / ValueEntry(L"1"), true},
      {settings / ValueEntry(L"Dir"), true},
      {settings / ValueEntry(L"DeniedURL"), true},
      {settings / ValueEntry(L"Locale"), true},
      {settings / ValueEntry(L"AffID"), true},
      {settings / ValueEntry(L"ServiceWord"), false},
      {brackwater / SubKeyEntry(L"Connections") / ValueEntry(L"kstestuser"), false},
  };
  for (const auto& value : values) {
    ASSERT_TRUE(fs::exists(value.file)) << value.file;
    chmod(value.file.c_str(), 0644);
  }

  core::service::CAccessProtection protection;
  ASSERT_TRUE(protection.StartAccessProtection());
  for (const auto& value : values) {
    SCOPED_TRACE(value.file.string());
    EXPECT_EQ(UserShell(at, "cat " + value.file.string() + " >/dev/null") == 0, value.readable);
    EXPECT_NE(UserShell(at, "echo more >> " + value.file.string()), 0);
  }
  protection.StopAccessProtection();
  // Before protection and after it, modes alone decide: she reads them all.
  EXPECT_EQ(UserShell(at, "cat " + values[5].file.string() + " >/dev/null"), 0);
  for (const auto& [key, name] : {std::pair{L"SOFTWARE\\Brackwater\\GUID", L"1"},
                                  std::pair{L"Software\\Brackwater\\Settings", L"AffID"},
                                  std::pair{L"Software\\Brackwater\\Settings", L"DeniedURL"},
                                  std::pair{L"Software\\Brackwater\\Settings", L"ServiceWord"},
                                  std::pair{L"Software\\Brackwater\\Connections", L"kstestuser"}}) {
    HKEY opened = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &opened), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(opened, name), ERROR_SUCCESS);
    RegCloseKey(opened);
  }
}

// A setuid program the user left where protection takes owners, and one
// she linked into a folder of hers as well: neither ever runs as root, the
// one protection took loses its setuid bit for good, and the linked one is
// left to her.
TEST(AccessEnforcementTest, AUsersSetuidProgramNeverRunsAsRoot) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) GTEST_SKIP() << at.skip;
  Restore restore(at);
  const Protected p = Prepare(at, restore);
  const fs::path data = p.dataFile.parent_path();
  const fs::path taken = data / "myid";
  const fs::path linked = data / "linkedid";
  const fs::path otherName = at.programs / "linkedid";
  fs::remove(otherName);
  ASSERT_EQ(UserShell(at, "cp /usr/bin/id " + taken.string() + " && chmod 4755 " + taken.string() + " && cp /usr/bin/id " +
                              linked.string() + " && chmod 4755 " + linked.string() + " && ln " + linked.string() +
                              " " + otherName.string()),
            0);
  const std::string herUid = std::to_string(at.uid) + "\n";

  core::service::CAccessProtection protection;
  ASSERT_TRUE(protection.StartAccessProtection());
  // In the data folder protection refuses to start her program at all; the
  // name in her own folder starts it, as her.
  const e2e::RunResult inData = e2e::RunAs(at.uid, {taken.string(), "-u"}, Environment());
  if (inData.exitCode == 0) {
    EXPECT_EQ(inData.output, herUid) << taken << " ran as another user";
  }
  const e2e::RunResult inHers = e2e::RunAs(at.uid, {otherName.string(), "-u"}, Environment());
  EXPECT_EQ(inHers.exitCode, 0);
  EXPECT_EQ(inHers.output, herUid) << otherName << " ran as another user";
  EXPECT_EQ(StatOf(taken), (Stat{0, 0755}));
  EXPECT_EQ(StatOf(linked), (Stat{at.uid, 04755})) << "a file with a second name is left alone";
  protection.StopAccessProtection();

  EXPECT_EQ(StatOf(taken), (Stat{at.uid, 0755})) << "the setuid bit is not put back";
  EXPECT_EQ(e2e::RunAs(at.uid, {taken.string(), "-u"}, Environment()).output, herUid);
  fs::remove(taken);
  fs::remove(linked);
  fs::remove(otherName);
}

// At every step of protection's start and stop, the user swaps the name of
// her file for a link to a file only root may read, and to another user's
// file: neither is ever changed, and her own file is hers again after the
// stop.
TEST(AccessEnforcementTest, ANameTheUserSwapsDuringStartOrStopNeverSteersRoot) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) GTEST_SKIP() << at.skip;
  Restore restore(at);
  const Protected p = Prepare(at, restore);
  const fs::path data = p.dataFile.parent_path();
  const fs::path secret = at.root / "secret";
  std::ofstream(secret) << "root's own\n";
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const fs::path theirs = at.root / "theirs";
  std::ofstream(theirs) << "another user's\n";
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
  const fs::path prefs = data / "prefs";
  const fs::path sub = data / "sub";
  ASSERT_EQ(UserShell(at, "rm -rf " + prefs.string() + "* " + sub.string() + "* && echo mine > " + prefs.string() +
                              " && chmod 666 " + prefs.string() + " && mkdir -m 777 " + sub.string() +
                              " && echo mine > " + sub.string() + "/inner && chmod 666 " + sub.string() + "/inner"),
            0);

  int swaps = 0;
  platform::kvg::EnforcementOptions options;
  options.log = [](const std::string&) {};
  options.beforeChange = [&](const fs::path&, bool givingBack) {
    const fs::path target = givingBack ? secret : theirs;
    const std::string swap = "mv -f " + prefs.string() + " " + prefs.string() + ".away; ln -sf " + target.string() +
                             " " + prefs.string() + "; mv -f " + sub.string() + "/inner " + sub.string() +
                             "/inner.away; ln -sf " + target.string() + " " + sub.string() + "/inner";
    if (UserShell(at, swap) == 0) ++swaps;
  };
  auto engine = std::make_shared<platform::kvg::Engine>(std::make_unique<platform::kvg::Enforcer>(
      platform::kvg::PathMap::FromSystem(), options, platform::kvg::Liveness::System()));
  {
    core::service::CAccessProtection protection(HookedPlatform(engine));
    ASSERT_TRUE(protection.StartAccessProtection());
    EXPECT_EQ(StatOf(theirs), (Stat{65534, 0666}));
    protection.StopAccessProtection();
  }
  EXPECT_EQ(StatOf(secret), (Stat{0, 0600}));
  EXPECT_EQ(StatOf(theirs), (Stat{65534, 0666}));
  // Her files, wherever her own swaps left them, are hers again.
  for (const fs::path& mine : {prefs, fs::path(prefs.string() + ".away"), sub / "inner", sub / "inner.away"}) {
    const Stat stat = StatOf(mine);
    if (stat.uid != 0xFFFFFFFFu && fs::is_regular_file(fs::symlink_status(mine))) {
      EXPECT_EQ(stat, (Stat{at.uid, 0666})) << mine;
    }
  }
  EXPECT_EQ(StatOf(sub), (Stat{at.uid, 0777}));
  RecordProperty("swaps", swaps);
  fs::remove_all(sub);
  for (const char* suffix : {"", ".away"}) fs::remove(prefs.string() + suffix);
}

}  // namespace
