// A machine as the reset tool finds it in tests: the build's test signer
// trusted, the fake configuration server installed and registered for both
// class ids, the product's version, and the fake's settings seeded.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "platform/folders/known_folders.h"
#include "platform/library/module.h"
#include "platform/registry/reg_key.h"
#include "platform/signing/signed_file.h"
#include "resettool/class_objects.h"
#include "resettool/com_types.h"
#include "resettool/config_access.h"
#include "resettool/deferred_delete.h"
#include "resettool/file_log.h"
#include "resettool/testing/fake_server_state.h"
#include "tests/testkit/platform_install.h"

namespace resettool::testing_fake {

namespace fs = std::filesystem;

inline fs::path ServerFolder() { return platform::folders::UnderRoot("/opt/zrk"); }

inline fs::path InstallServer(const char* variant) {
  const fs::path library = fs::path(KS_ZRKFAKE_DIR) / (std::string("libzrkfake_config_") + variant + ".so");
  const fs::path installed = ServerFolder() / library.filename();
  // A module this process has loaded is never rewritten under it.
  if (!fs::exists(installed)) testkit::InstallSignedLibrary(library, ServerFolder());
  return installed;
}

inline void RegisterServer(const CLSID& clsid, const fs::path& module) {
  platform::registry::RegKey key;
  const std::wstring path = std::wstring(kClassesKey) + L"\\" + GuidText(clsid) + L"\\" + kInprocServerSubkey;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(L"", module.wstring()), ERROR_SUCCESS);
}

inline void SetBuild(const wchar_t* build) {
  platform::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kZrkKey), ERROR_SUCCESS);
  if (build == nullptr) {
    key.DeleteValue(kZrkBuildValue);
  } else {
    ASSERT_EQ(key.SetString(kZrkBuildValue, build), ERROR_SUCCESS);
  }
}

// The fake module's memory is dropped so that it reads the seeded file.
inline void ForgetServerMemory(const fs::path& module) {
  HMODULE loaded = GetModuleHandleW(module.wstring().c_str());
  if (loaded == nullptr) return;
  auto forget = reinterpret_cast<void (*)()>(GetProcAddress(loaded, "FakeConfigServerForget"));
  if (forget != nullptr) forget();
}

// Two users, every setting away from its default, all three lists full.
inline std::map<std::string, std::string> DirtyMachine() {
  return {
      {"global.203", "0"}, {"global.205", "0"}, {"global.209", "1"}, {"global.211", "7"},
      {"list.103", "3"},   {"list.104", "2"},   {"list.108", "4"},   {"user.count", "2"},
      {"user.0.name", "alice"}, {"user.0.203", "2"}, {"user.0.308", "1"}, {"user.0.310", "1"},
      {"user.0.208", "1"}, {"user.0.315", "1"},
      {"user.1.name", "bob"}, {"user.1.203", "5"}, {"user.1.308", "0"}, {"user.1.310", "0"},
      {"user.1.208", "0"}, {"user.1.315", "1"},
      {"admin.type", "2"}, {"admin.role", "0"},
  };
}

class ResetMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TrustTestSigner(KS_TEST_PKI_DIR);
    m_server = InstallServer("good");
    RegisterServer(CLSID_ConfigServer, m_server);
    RegisterServer(CLSID_UserManager, m_server);
    SetBuild(L"11.5.0.12");
    Seed(DirtyMachine());
    std::error_code error;
    fs::remove_all(LogBaseFolder(), error);
    fs::remove(PendingOperationsFile(), error);
  }
  void Seed(const std::map<std::string, std::string>& values) {
    WriteState(values);
    ForgetServerMemory(m_server);
  }
  static long Value(const std::map<std::string, std::string>& state, const std::string& key) {
    auto it = state.find(key);
    return it == state.end() ? -999 : std::stol(it->second);
  }
  fs::path m_server;
};

}  // namespace resettool::testing_fake
