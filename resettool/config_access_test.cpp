#include "resettool/config_access.h"

#include <gtest/gtest.h>

#include "resettool/module_trust.h"
#include "resettool/nv_util.h"
#include "resettool/testing/reset_fixture.h"
#include "resettool/testing/recording_log.h"
#include "tests/testkit/test_root.h"

#include <fstream>

namespace resettool {
namespace {

using testing_fake::RecordingLog;
using testing_fake::ResetMachineTest;
namespace fs = std::filesystem;

using ConfigAccessTest = ResetMachineTest;

TEST_F(ConfigAccessTest, GetsTheConfigurationThroughTheSignedServer) {
  RecordingLog log;
  ComPtr<IConfigServer> config;
  ASSERT_EQ(GetConfig(&log, config.Out()), S_OK);
  ASSERT_TRUE(config);
  EXPECT_TRUE(log.lines.empty()) << log.All();
}

TEST_F(ConfigAccessTest, RetriesAfterEFailAndAfterAnRpcError) {
  struct Case {
    const char* key;
    const char* value;
    HRESULT expected;
    std::vector<std::string> lines;
  } cases[] = {
      {"fail.create", "1", S_OK, {"Failed to create ZRK Config instance [0x80004005]"}},
      {"fail.create", "2", E_FAIL,
       {"Failed to create ZRK Config instance [0x80004005]",
        "Failed to create ZRK Config object after restarting the service [0x80004005]",
        "Failed to create ZRK Config object [0x80004005]"}},
      {"rpc_once", "1", S_OK, {"ZRK gave RPC error 0x800706BA"}},
      {"fail.recreate", "2", E_FAIL,
       {"ZRK gave RPC error 0x800706BA", "Failed to create ZRK Config instance [0x80004005]",
        "Failed to create ZRK Config object after restarting the service [0x80004005]",
        "Failed to reacquire ZRK [0x80004005]"}},
  };
  for (const auto& c : cases) {
    auto state = testing_fake::DirtyMachine();
    state[c.key] = c.value;
    if (std::string(c.key) == "fail.recreate") state["rpc_once"] = "1";
    Seed(state);
    RecordingLog log;
    ComPtr<IConfigServer> config;
    EXPECT_EQ(GetConfig(&log, config.Out()), c.expected) << c.key << c.value;
    EXPECT_EQ(static_cast<bool>(config), c.expected == S_OK);
    for (const auto& line : c.lines) EXPECT_TRUE(log.Has(line)) << line << "\n" << log.All();
  }
}

TEST_F(ConfigAccessTest, ServerNotSignedByTheInstallRootsIsNeverLoaded) {
  struct Case {
    const char* what;
    fs::path module;
  } cases[] = {
      {"another root", testing_fake::InstallServer("otherroot")},
      {"unsigned", testing_fake::ServerFolder() / "libunsigned.so"},
  };
  fs::copy_file(fs::path(KS_ZRKFAKE_DIR) / "libzrkfake_config_good.so", cases[1].module,
                fs::copy_options::overwrite_existing);
  for (const auto& c : cases) {
    testing_fake::RegisterServer(CLSID_ConfigServer, c.module);
    RecordingLog log;
    ComPtr<IConfigServer> config;
    EXPECT_EQ(GetConfig(&log, config.Out()), E_ACCESSDENIED) << c.what;
    EXPECT_FALSE(config);
    EXPECT_TRUE(log.Has(4, "Failed to create ZRK Config object [0x80070005]")) << log.All();
    EXPECT_EQ(GetModuleHandleW(c.module.wstring().c_str()), nullptr) << c.what << " was loaded";
  }
}

TEST_F(ConfigAccessTest, MajorVersionIsTheNumberBeforeTheFirstDot) {
  struct Case {
    const wchar_t* build;
    LONG major;
  } cases[] = {{L"12.0.1", 12}, {L"11.5", 11}, {L"9", 0}, {L"abc.1", 0}, {L" 10.2", 10}, {nullptr, 0}};
  for (const auto& c : cases) {
    testing_fake::SetBuild(c.build);
    RecordingLog log;
    EXPECT_EQ(GetZrkMajorVersion(&log), c.major) << (c.build ? fs::path(c.build) : fs::path("(none)"));
    EXPECT_EQ(log.Has(4, "Build"), c.build == nullptr) << log.All();
  }
  EXPECT_EQ(GetZrkMajorVersion(nullptr), 0);
}

TEST_F(ConfigAccessTest, ProductAdministratorByTypeFlagAndRole) {
  struct Case {
    const char* type;
    const char* flag;
    const char* role;
    bool admin;
  } cases[] = {{"1", "0", "1", false}, {"1", "1", "0", true}, {"2", "0", "1", true}, {"2", "1", "0", false}};
  for (const auto& c : cases) {
    auto state = testing_fake::DirtyMachine();
    state["admin.type"] = c.type;
    state["admin.flag"] = c.flag;
    state["admin.role"] = c.role;
    Seed(state);
    EXPECT_EQ(IsCurrentUserAdmin(nullptr), c.admin) << c.type << c.flag << c.role;
  }
  EXPECT_EQ(IsUserObjectAdmin(nullptr), -1);
  platform::registry::RegKey classes;
  ASSERT_EQ(classes.Open(HKEY_LOCAL_MACHINE, kClassesKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(classes.DeleteTree(GuidText(CLSID_UserManager)), ERROR_SUCCESS);
  RecordingLog log;
  EXPECT_FALSE(IsCurrentUserAdmin(&log));
  EXPECT_TRUE(log.Has(4, "Failed to create User Manager [0x80040154]")) << log.All();
}

TEST(RpcErrorTest, CoversWin32Errors1700To1931) {
  struct Case {
    std::uint32_t hr;
    bool rpc;
  } cases[] = {{0x800706A3, false}, {0x800706A4, true}, {0x800706BA, true}, {0x8007078B, true}, {0x8007078C, false},
               {0x80004005, false}, {0, false}};
  for (const auto& c : cases) EXPECT_EQ(IsRpcErrorResult(static_cast<HRESULT>(c.hr)), c.rpc) << std::hex << c.hr;
}

TEST_F(ConfigAccessTest, ModuleChecksRefuseWhatIsNotSigned) {
  EXPECT_EQ(CheckObjectServer(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FindModuleOfAddress(nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CheckModuleFile(testing_fake::ServerFolder().wstring()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CheckModuleFile(L""), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CheckModuleFile(m_server.wstring()), ERROR_SUCCESS);
  EXPECT_EQ(CheckModuleFile(testing_fake::InstallServer("otherroot").wstring()), ERROR_ACCESS_DENIED);
  // This test program carries no signature.
  EXPECT_EQ(CheckModuleOfAddress(reinterpret_cast<const void*>(&IsRpcErrorResult)), ERROR_ACCESS_DENIED);
  ComPtr<IServerClassObject> classObject;
  ASSERT_EQ(GetClassObject(CLSID_ConfigServer, kClassContextAll, IID_IServerClassObject, classObject.OutVoid()), S_OK);
  EXPECT_EQ(CheckObjectServer(classObject.get()), ERROR_SUCCESS);
  void* object = nullptr;
  EXPECT_EQ(CreateVerifiedInstance(CLSID_ConfigServer, nullptr, kClassContextAll, IID_IConfigServer, nullptr, true),
            E_POINTER);
  EXPECT_EQ(CreateVerifiedInstance(CLSID_ConfigServer, nullptr, kClassContextAll, IID_IConfigServer, &object, true),
            S_OK);
  static_cast<IUnknown*>(object)->Release();
}

class UtilityLibraryTest : public ResetMachineTest {
 protected:
  static void SetInstallDir(const fs::path& folder) {
    platform::registry::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kQxvKey), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(kNvUtilInstallDirValue, folder.wstring()), ERROR_SUCCESS);
  }
};

TEST_F(UtilityLibraryTest, AdministratorTestAsksTheSignedLibrary) {
  const fs::path folder = platform::folders::UnderRoot("/opt/nvutil-good");
  testkit::InstallSignedLibrary(KS_NVUTIL_LIBRARY, folder);
  SetInstallDir(folder);
  CNvUtil utility;
  ASSERT_EQ(utility.LoadUtilityLibrary(), ERROR_SUCCESS);
  EXPECT_EQ(utility.LoadedFrom(), folder);
  EXPECT_TRUE(utility.IsBound(8));
  DWORD flag = 0;
  EXPECT_EQ(utility.NvIsNTAdmin(&flag), IsAdminGroupEnabled(nullptr) == 1 ? 1u : 0u);
  EXPECT_EQ(IsNtAdminThroughUtility(), IsAdminGroupEnabled(nullptr) == 1);
}

TEST_F(UtilityLibraryTest, MissingLibraryOrExportIsNoAdministrator) {
  SetInstallDir(platform::folders::UnderRoot("/opt/nvutil-none"));
  {
    CNvUtil utility;
    EXPECT_EQ(utility.LoadUtilityLibrary(), ERROR_MOD_NOT_FOUND);
    DWORD flag = 0;
    EXPECT_EQ(utility.NvIsNTAdmin(&flag), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(flag, 0u);
  }
  EXPECT_FALSE(IsNtAdminThroughUtility());

  // A signed library without the export binds every other slot it has.
  const fs::path folder = platform::folders::UnderRoot("/opt/nvutil-noexport");
  fs::create_directories(folder);
  const fs::path fake = fs::path(KS_ZRKFAKE_DIR) / "libzrkfake_config_good.so";
  fs::copy_file(fake, folder / "libnvutil.so", fs::copy_options::overwrite_existing);
  fs::copy_file(platform::signing::SignatureFileFor(fake), folder / "libnvutil.so.sig",
                fs::copy_options::overwrite_existing);
  SetInstallDir(folder);
  CNvUtil utility;
  ASSERT_EQ(utility.LoadUtilityLibrary(), ERROR_SUCCESS);
  EXPECT_FALSE(utility.IsBound(8));
  DWORD flag = 0;
  EXPECT_EQ(utility.NvIsNTAdmin(&flag), ERROR_CALL_NOT_IMPLEMENTED);
}

TEST_F(UtilityLibraryTest, HighestVersionFolderAndCommonFolder) {
  const fs::path common = testkit::MakeTempDir("common");
  for (const char* name : {"10,0,100,1", "9,9,9,9", "10,0,100", "10,0,99,7"}) fs::create_directories(common / name);
  std::ofstream(common / "11,0,0,0") << "file";
  fs::create_directory_symlink(common / "9,9,9,9", common / "12,0,0,0");
  fs::path found;
  ASSERT_TRUE(FindHighestVersionFolder(common, &found));
  EXPECT_EQ(found, common / "10,0,100,1");
  EXPECT_FALSE(FindHighestVersionFolder(common / "10,0,100", &found));

  platform::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kQxvKey), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(kCommonFilesDirValue, L"\"/opt/qxv"), ERROR_SUCCESS);
  std::wstring folder;
  ASSERT_EQ(GetSuiteCommonFolder(&folder, true), ERROR_SUCCESS);
  EXPECT_EQ(folder, L"/opt/qxv/");
  ASSERT_EQ(GetSuiteCommonFolder(&folder, false), ERROR_SUCCESS);
  EXPECT_EQ(folder, L"/opt/qxv");
  ASSERT_EQ(key.DeleteValue(kCommonFilesDirValue), ERROR_SUCCESS);
  ASSERT_EQ(GetSuiteCommonFolder(&folder, false), ERROR_SUCCESS);
  EXPECT_EQ(fs::path(folder), platform::folders::UnderRoot("/usr/lib") / "Norvane" / "QXV");
}

}  // namespace
}  // namespace resettool
