#include "resettool/nv_util.h"

#include <system_error>
#include <vector>

#include "common/loader/platform_library_loader.h"
#include "platform/folders/known_folders.h"
#include "platform/library/module.h"
#include "platform/process/process_credentials.h"
#include "platform/thread/current_thread.h"
#include "resettool/nv_reg_key.h"

namespace resettool {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNvIsNTAdminSlot = 8;
using NvIsNTAdminFunction = DWORD (*)(DWORD*);

std::wstring ReadText(const wchar_t* value, DWORD maxBytes) {
  std::vector<wchar_t> buffer(maxBytes / sizeof(wchar_t) + 1, L'\0');
  DWORD type = 0;
  DWORD size = maxBytes;
  if (ReadRegistryValue(HKEY_LOCAL_MACHINE, kQxvKey, value, &type, buffer.data(), &size, 0) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  buffer.back() = L'\0';
  return std::wstring(buffer.data());
}

// Four unsigned decimal numbers separated by commas.
bool ParseVersion(const std::wstring& name, std::array<std::uint64_t, 4>* parts) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < 4; ++n) {
    if (at >= name.size() || name[at] < L'0' || name[at] > L'9') return false;
    std::uint64_t value = 0;
    while (at < name.size() && name[at] >= L'0' && name[at] <= L'9') {
      value = value * 10 + static_cast<std::uint64_t>(name[at] - L'0');
      if (value > 0xFFFFFFFFu) return false;
      ++at;
    }
    (*parts)[n] = value;
    if (n < 3) {
      if (at >= name.size() || name[at] != L',') return false;
      ++at;
    }
  }
  return at == name.size();
}

}  // namespace

const std::array<const char*, kNvUtilExportCount> kNvUtilExportNames = {
    "NvModulePathFromCLSIDW", "NvModulePathFromCLSIDA", "NvLoadLibraryW", "NvLoadLibraryA",
    "NvCreateProcessW", "NvCreateProcessA", "NvCreateProcess2W", "NvCreateProcess2A",
    "NvIsNTAdmin", "NvDoesFileExistW", "NvDoesFileExistA", "NvGetProgramFilesPathW",
    "NvGetProgramFilesPathA", "NvRegDeleteKeyW", "NvRegDeleteKeyA", "NvDeleteFilesDeferedW",
    "NvDeleteFilesDeferedA", "NvDeleteDirectoryDeferedW", "NvDeleteDirectoryDeferedA", "NvCopyFilesW",
    "NvCopyFilesA", "NvCreateDirWithPermissions", "NvGetApplicationDataDirectory", "NvGetOSVersion",
    "NvGetOSVersion2", "NvIsInstalledOS", "NvIsInstalledOSEx", "NvGetQXVVersion",
    "NvShellExecute", "NvCreateTask", "NvDeleteTask", "NvEnableTask",
    "NvDisableTask", "NvIsFullScreen", "NvBeginFSMonitor", "NvEndFSMonitor",
    "LaunchUIHost", "IsUIHostRunning", "NvGetHardwareID", "NvGetWindowsID",
    "NvGetMachineID", "NvBeginBMMonitor", "NvEndBMMonitor", "NvIsIdleMode",
};

CNvUtil::~CNvUtil() {
  if (m_module != nullptr) FreeLibrary(m_module);
}

bool CNvUtil::LoadFrom(const fs::path& folder) {
  if (folder.empty()) return false;
  const std::wstring path = (folder / kNvUtilLibraryName).wstring();
  HMODULE module = nullptr;
  if (common::loader::LoadCheckedPlatformLibrary(path, &module) != S_OK || module == nullptr) return false;
  m_module = module;
  m_loadedFrom = folder;
  return true;
}

DWORD CNvUtil::LoadUtilityLibrary() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_module == nullptr) {
    const fs::path program(platform::library::ModuleFileName(nullptr));
    bool loaded = LoadFrom(program.parent_path());
    if (!loaded) {
      const std::wstring installed = ReadText(kNvUtilInstallDirValue, 260);
      loaded = !installed.empty() && LoadFrom(fs::path(installed));
    }
    if (!loaded) {
      std::wstring common;
      if (GetSuiteCommonFolder(&common, true) != ERROR_SUCCESS) return ERROR_MOD_NOT_FOUND;
      fs::path version;
      if (FindHighestVersionFolder(fs::path(common) / "nvutil", &version) && LoadFrom(version)) {
        loaded = true;
        if (IsAdminGroupEnabled(nullptr) == 1) {
          const std::wstring text = version.wstring();
          WriteRegistryValue(HKEY_LOCAL_MACHINE, kQxvKey, kNvUtilInstallDirValue, REG_SZ, text.c_str(),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), 0);
        }
      } else {
        loaded = LoadFrom(fs::path(common));
      }
    }
    if (!loaded) return ERROR_MOD_NOT_FOUND;
  }
  BindUnlocked();
  return ERROR_SUCCESS;
}

void CNvUtil::BindExports() {
  std::lock_guard<std::mutex> hold(m_lock);
  BindUnlocked();
}

void CNvUtil::BindUnlocked() {
  if (m_module == nullptr) return;
  for (std::size_t n = 0; n < kNvUtilExportCount; ++n) m_exports[n] = GetProcAddress(m_module, kNvUtilExportNames[n]);
}

DWORD CNvUtil::NvIsNTAdmin(DWORD* isAdmin) {
  auto function = reinterpret_cast<NvIsNTAdminFunction>(m_exports[kNvIsNTAdminSlot]);
  if (function == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  return function(isAdmin);
}

int IsAdminGroupEnabled(int* notEnabled) {
  const auto credentials = platform::process::ReadProcessCredentials(platform::GetCurrentProcessId());
  if (!credentials) return 0;
  if (credentials->uid == 0) return 1;
  if (notEnabled != nullptr) {
    for (std::uint32_t group : credentials->groups) {
      if (group == 0) *notEnabled = 1;
    }
  }
  return 0;
}

DWORD GetSuiteCommonFolder(std::wstring* folder, bool trailingSlash) {
  if (folder == nullptr) return ERROR_INVALID_PARAMETER;
  std::wstring result = ReadText(kCommonFilesDirValue, 520);
  if (result.empty()) {
    const fs::path system = platform::folders::UnderRoot("/usr/lib");
    if (system.empty()) {
      folder->clear();
      return ERROR_NO_DATA;
    }
    result = (system / "Norvane" / "QXV").wstring();
  }
  if (trailingSlash && (result.empty() || result.back() != L'/')) result += L'/';
  if (!trailingSlash) {
    while (result.size() > 1 && result.back() == L'/') result.pop_back();
  }
  if (!result.empty() && result.front() == L'"') result.erase(0, 1);
  *folder = result;
  return ERROR_SUCCESS;
}

bool FindHighestVersionFolder(const fs::path& folder, fs::path* found) {
  std::error_code error;
  bool any = false;
  std::array<std::uint64_t, 4> best{};
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code typeError;
    if (it->symlink_status(typeError).type() != fs::file_type::directory) continue;
    std::array<std::uint64_t, 4> parts{};
    if (!ParseVersion(it->path().filename().wstring(), &parts)) continue;
    if (!any || parts > best) {
      best = parts;
      any = true;
      if (found != nullptr) *found = it->path();
    }
  }
  return any;
}

}  // namespace resettool
