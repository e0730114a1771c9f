#include "client/settings/app_version.h"

#include <atomic>
#include <mutex>

#include "client/server/app_version.h"
#include "client/server/registry_access.h"

namespace client::settings {
namespace {

constexpr const wchar_t* kVersionKey = L"Software\\Brackwater\\Version";

std::mutex g_mutex;
float g_version = 0;
std::int32_t g_build = 0;
std::wstring g_versionText;
std::atomic<int> g_testingMode{-1};
std::atomic<int> g_customerServiceMode{-1};

bool ReadSwitch(std::atomic<int>& cache, const wchar_t* name) {
  int value = cache.load();
  if (value < 0) {
    value = server::ReadRegDword(HKEY_LOCAL_MACHINE, kVersionKey, name, 0) != 0 ? 1 : 0;
    cache = value;
  }
  return value == 1;
}

}  // namespace

float GetInstalledAppVersion() {
  std::lock_guard lock(g_mutex);
  if (g_version == 0) {
    const std::wstring text = server::ReadRegString(HKEY_LOCAL_MACHINE, kVersionKey, L"AppVer", L"");
    if (!text.empty()) {
      const server::AppVersion parsed = server::ParseAppVersion(text);
      g_version = parsed.number;
      g_build = parsed.build;
    }
  }
  return g_version;
}

std::int32_t GetInstalledAppBuild() {
  GetInstalledAppVersion();
  std::lock_guard lock(g_mutex);
  return g_build;
}

std::wstring GetInstalledAppVersionText() {
  std::lock_guard lock(g_mutex);
  if (g_versionText.empty()) g_versionText = server::ReadRegString(HKEY_LOCAL_MACHINE, kVersionKey, L"AppVer", L"");
  return g_versionText;
}

std::uint32_t ReadNextRemindTime() {
  return server::ReadRegDword(HKEY_LOCAL_MACHINE, kVersionKey, L"NextRemindTime", 0);
}

bool IsAppTestingMode() { return ReadSwitch(g_testingMode, L"AppTestingMode"); }

bool IsAppCustomerServiceMode() { return ReadSwitch(g_customerServiceMode, L"AppCustomerServiceMode"); }

void ForgetAppVersionValues() {
  std::lock_guard lock(g_mutex);
  g_version = 0;
  g_build = 0;
  g_versionText.clear();
  g_testingMode = -1;
  g_customerServiceMode = -1;
}

}  // namespace client::settings
