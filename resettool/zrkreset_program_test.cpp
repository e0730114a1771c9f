// The ZrkReset program run as the administrator runs it, against the signed
// fake configuration server.
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>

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

// Runs the program to its end; its exit code, or -1.
int RunProgram() {
  char program[] = KS_ZRKRESET_PROGRAM;
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::wstring ProgramLog() {
  const fs::path file = LogBaseFolder() / "ZrkReset" / "ZrkReset" / "ZrkReset000.log";
  const std::string bytes = platform::ReadFileToString(file, 1 << 20).value_or("");
  return bytes.size() < 2 ? std::wstring() : platform::text::Utf16LeToWide(std::string_view(bytes).substr(2));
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

}  // namespace
}  // namespace resettool
