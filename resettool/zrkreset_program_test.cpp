// The ZrkReset program run as the administrator runs it, against the signed
// fake configuration server.
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/read_file.h"
#include "platform/filestore/try_file_lock.h"
#include "platform/text/codec.h"
#include "resettool/nv_reg_key.h"
#include "resettool/nv_util.h"
#include "resettool/reset_steps.h"
#include "resettool/reset_tool.h"
#include "resettool/testing/reset_fixture.h"

extern char** environ;

namespace resettool {
namespace {

namespace fs = std::filesystem;
using testing_fake::ReadState;

// Runs the program to its end, as root or (with `uid`) as that user; its
// exit code, or -1.
int RunProgram(std::uint32_t uid = 0, const char* path = KS_ZRKRESET_PROGRAM) {
  std::string programPath = path;
  char* program = programPath.data();
  const std::string user = "--reuid=" + std::to_string(uid);
  const std::string group = "--regid=" + std::to_string(uid);
  char setpriv[] = "setpriv";
  char clearGroups[] = "--clear-groups";
  std::vector<char*> argv;
  if (uid != 0) {
    argv = {setpriv, const_cast<char*>(user.c_str()), const_cast<char*>(group.c_str()), clearGroups};
  }
  argv.push_back(program);
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::wstring ProgramLog(const fs::path& base = LogBaseFolder()) {
  const fs::path file = base / "ZrkReset" / "ZrkReset" / "ZrkReset000.log";
  const std::string bytes = platform::ReadFileToString(file, 1 << 20).value_or("");
  return bytes.size() < 2 ? std::wstring() : platform::text::Utf16LeToWide(std::string_view(bytes).substr(2));
}

// A user the machine does not know, with a home and a runtime folder of its
// own under the root (which it may pass through).
std::uint32_t MakeUser() {
  std::uint32_t uid = 41000;
  while (::getpwuid(uid) != nullptr) ++uid;
  for (fs::path folder = platform::folders::Root(); folder.has_relative_path(); folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) ::chmod(folder.c_str(), st.st_mode | 0055);
  }
  for (const char* folder : {"/home", "/run", "/run/user"}) {
    fs::create_directories(platform::folders::UnderRoot(folder));
    ::chmod(platform::folders::UnderRoot(folder).c_str(), 0755);
  }
  for (const fs::path& own : {platform::folders::UserHome(uid), platform::folders::UnderRoot("/run/user") / std::to_string(uid)}) {
    fs::create_directories(own);
    EXPECT_EQ(::chown(own.c_str(), uid, uid), 0) << own;
    ::chmod(own.c_str(), 0700);
  }
  return uid;
}

class ZrkResetProgramTest : public testing_fake::ResetMachineTest {
 protected:
  void SetUp() override {
    ResetMachineTest::SetUp();
    const fs::path folder = platform::folders::UnderRoot("/opt/nvutil-program");
    testkit::InstallSignedLibrary(KS_NVUTIL_LIBRARY, folder);
    SetNvUtilFolder(folder);
  }
  static void SetNvUtilFolder(const fs::path& folder) {
    platform::registry::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kQxvKey), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(kNvUtilInstallDirValue, folder.wstring()), ERROR_SUCCESS);
  }
};

TEST_F(ZrkResetProgramTest, AdministratorRunResetsEveryValue) {
  ASSERT_EQ(RunProgram(), 0);
  const auto state = ReadState();
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, long>>{{"global.203", 1}, {"global.205", 1}, {"global.209", 0},
                                                 {"global.211", 4}, {"list.103", 0}, {"list.104", 0},
                                                 {"list.108", 0}, {"user.0.203", 5}, {"user.0.308", 0},
                                                 {"user.0.310", 0}, {"user.0.208", 0}, {"user.0.slots", 2016},
                                                 {"user.1.slots", 2016}, {"user.0.315", 1}}) {
    EXPECT_EQ(Value(state, key), value) << key;
  }
  const std::wstring log = ProgramLog();
  EXPECT_NE(log.find(L" -- (Information) "), std::wstring::npos) << log;
  EXPECT_NE(log.find(L"ZrkReset Version - 2.0.111.0\r\n"), std::wstring::npos) << log;
  EXPECT_EQ(log.find(L"(Normal)"), std::wstring::npos);  // below the default threshold
}

TEST_F(ZrkResetProgramTest, SecondCopyWritesNothing) {
  const std::string before = platform::ReadFileToString(testing_fake::StateFile(), 1 << 20).value_or("");
  fs::create_directories(InstanceLockFile().parent_path());
  platform::filestore::TryFileLock first(InstanceLockFile(), platform::filestore::TryFileLock::Kind::kExclusive);
  ASSERT_TRUE(first.IsHeld());
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(platform::ReadFileToString(testing_fake::StateFile(), 1 << 20).value_or(""), before);
  EXPECT_FALSE(fs::exists(LogBaseFolder()));
}

// Without root's rights the tool resets nothing, even for a user the
// product calls its administrator: it answers 1 and says why in the user's
// own log, however many copies run.
TEST_F(ZrkResetProgramTest, ARunWithoutRootsRightsIsTurnedAwayAndSaysWhy) {
  const std::uint32_t uid = MakeUser();
  const fs::path userLogs = platform::folders::UserStateFolder(uid) / "NVLOGS";
  fs::create_directories(InstanceLockFile().parent_path());
  const struct {
    const char* what;
    const char* role;
    bool rootRuns;
  } cases[] = {
      {"a plain user", "0", false},
      {"the product's administrator", "1", false},
      {"while root's copy runs", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code error;
    fs::remove_all(userLogs, error);
    auto state = testing_fake::DirtyMachine();
    state["admin.role"] = c.role;
    Seed(state);
    const std::string before = platform::ReadFileToString(testing_fake::StateFile(), 1 << 20).value_or("");
    std::optional<platform::filestore::TryFileLock> rootsCopy;
    if (c.rootRuns) rootsCopy.emplace(InstanceLockFile(), platform::filestore::TryFileLock::Kind::kExclusive);
    EXPECT_EQ(RunProgram(uid), 1);
    const std::wstring log = ProgramLog(userLogs);
    EXPECT_NE(log.find(L"ZrkReset Version - 2.0.111.0\r\n"), std::wstring::npos) << log;
    EXPECT_NE(log.find(L"Login as an Administrator to run the tool \r\n"), std::wstring::npos) << log;
    EXPECT_EQ(platform::ReadFileToString(testing_fake::StateFile(), 1 << 20).value_or(""), before);
  }
  EXPECT_FALSE(fs::exists(LogBaseFolder()));
}

TEST_F(ZrkResetProgramTest, ServerSignedByAnotherRootFailsTheRun) {
  testing_fake::RegisterServer(CLSID_ConfigServer, testing_fake::InstallServer("otherroot"));
  const std::string before = platform::ReadFileToString(testing_fake::StateFile(), 1 << 20).value_or("");
  EXPECT_EQ(RunProgram(), 1);
  EXPECT_NE(ProgramLog().find(L"(Error) [       ZrkReset] Failed to create ZRK Config object [0x80070005]"),
            std::wstring::npos)
      << ProgramLog();
  EXPECT_EQ(platform::ReadFileToString(testing_fake::StateFile(), 1 << 20).value_or(""), before);
}

TEST_F(ZrkResetProgramTest, WithoutTheUtilityLibraryTheProductDecides) {
  SetNvUtilFolder(platform::folders::UnderRoot("/opt/nvutil-missing"));
  auto state = testing_fake::DirtyMachine();
  state["admin.type"] = "2";
  state["admin.role"] = "0";
  testing_fake::WriteState(state);
  EXPECT_EQ(RunProgram(), 1);
  EXPECT_NE(ProgramLog().find(L"Login as an Administrator to run the tool \r\n"), std::wstring::npos);
  EXPECT_EQ(Value(ReadState(), "user.0.203"), 2);

  state["admin.role"] = "1";
  testing_fake::WriteState(state);
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(Value(ReadState(), "user.0.203"), 5);
}

TEST_F(ZrkResetProgramTest, DamagedProtectedValueIsReported) {
  const char text[] = "0";
  ASSERT_EQ(WriteRegistryValue(HKEY_LOCAL_MACHINE, kOemDefaultsKey, L"209", REG_SZ, text, sizeof text, kNvRegSecure),
            ERROR_SUCCESS);
  std::vector<BYTE> record(64);
  DWORD size = static_cast<DWORD>(record.size());
  DWORD type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kOemDefaultsKey, L"209", RRF_RT_ANY, &type, record.data(), &size),
            ERROR_SUCCESS);
  record[5] ^= 0x01;  // the version field of the header
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kOemDefaultsKey, L"209", REG_BINARY, record.data(), size),
            ERROR_SUCCESS);
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_NE(ProgramLog().find(L"Value of 209 is damaged and ignored (err 13)"), std::wstring::npos) << ProgramLog();
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kOemDefaultsKey);
}

TEST_F(ZrkResetProgramTest, DeletionLeftFromTheLastRunIsDoneAtStart) {
  const fs::path stale = platform::folders::UnderRoot("/var/lib/Norvane/stale.dat");
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "x";
  ASSERT_EQ(DeleteFileDeferred(stale.wstring(), L"", false), ERROR_SUCCESS);
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(PendingOperationsFile()));
}


// The boot-time step does what the file utilities left for the restart,
// before the tool ever runs again; what still cannot be done stays listed.
TEST_F(ZrkResetProgramTest, MovesLeftForTheRestartAreDoneByTheBootStep) {
  const fs::path folder = platform::folders::UnderRoot("/var/lib/Norvane/restart");
  fs::remove_all(folder);
  fs::create_directories(folder / "busy");
  std::ofstream(folder / "stale.dat") << "stale";
  std::ofstream(folder / "new.dll") << "new";
  std::ofstream(folder / "old.dll") << "old";
  std::ofstream(folder / "busy" / "inside") << "x";
  ASSERT_EQ(DeleteFileDeferred((folder / "stale.dat").wstring(), L"", false), ERROR_SUCCESS);
  ASSERT_EQ(DeleteFileDeferred((folder / "new.dll").wstring(), (folder / "old.dll").wstring(), true), ERROR_SUCCESS);
  // A folder goes only once empty: this one is not, and stays listed.
  ASSERT_EQ(DeleteFileDeferred((folder / "busy").wstring(), L"", false), ERROR_SUCCESS);

  EXPECT_EQ(RunProgram(0, KS_RESTART_MOVES_PROGRAM), 0);
  EXPECT_FALSE(fs::exists(folder / "stale.dat"));
  EXPECT_FALSE(fs::exists(folder / "new.dll"));
  EXPECT_EQ(platform::ReadFileToString(folder / "old.dll", 64).value_or(""), "new");
  EXPECT_TRUE(fs::exists(folder / "busy"));
  const std::string left = platform::ReadFileToString(PendingOperationsFile(), 1 << 16).value_or("");
  EXPECT_EQ(left, (folder / "busy").string() + "\t\n");

  fs::remove(folder / "busy" / "inside");
  EXPECT_EQ(RunProgram(0, KS_RESTART_MOVES_PROGRAM), 0);
  EXPECT_FALSE(fs::exists(folder / "busy"));
  EXPECT_FALSE(fs::exists(PendingOperationsFile()));
}

}  // namespace
}  // namespace resettool
