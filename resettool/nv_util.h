// The binding to the maker's utility library: found in one of four places,
// loaded only after the suite's signature check, its 44 exports bound by
// name into a table. The reset tool calls one of them, NvIsNTAdmin. A call
// through an export that could not be bound answers
// ERROR_CALL_NOT_IMPLEMENTED (120) and touches nothing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/base/win_types.h"

namespace resettool {

// The library as the suite names it (the file "libnvutil.so").
inline constexpr const wchar_t* kNvUtilLibraryName = L"nvutil.dll";
inline constexpr const wchar_t* kQxvKey = L"SOFTWARE\\Norvane\\QXV";
inline constexpr const wchar_t* kNvUtilInstallDirValue = L"nvutil32_install_dir";
inline constexpr const wchar_t* kCommonFilesDirValue = L"CommonFiles Dir";
inline constexpr std::size_t kNvUtilExportCount = 44;
extern const std::array<const char*, kNvUtilExportCount> kNvUtilExportNames;

class CNvUtil {
 public:
  CNvUtil() = default;
  ~CNvUtil();
  CNvUtil(const CNvUtil&) = delete;
  CNvUtil& operator=(const CNvUtil&) = delete;

  // 0 when loaded and bound; ERROR_MOD_NOT_FOUND (126) when no signed copy
  // was found in any of the places.
  DWORD LoadUtilityLibrary();
  // Fills the table from the loaded library; a missing export stays null.
  void BindExports();
  // The administrator test of the library: its own result, or 120 when the
  // export is not bound.
  DWORD NvIsNTAdmin(DWORD* isAdmin);

  bool IsBound(std::size_t slot) const { return slot < m_exports.size() && m_exports[slot] != nullptr; }
  // The folder the library was loaded from; empty when none.
  const std::filesystem::path& LoadedFrom() const { return m_loadedFrom; }

 private:
  bool LoadFrom(const std::filesystem::path& folder);
  void BindUnlocked();

  std::mutex m_lock;
  HMODULE m_module = nullptr;
  std::filesystem::path m_loadedFrom;
  std::array<FARPROC, kNvUtilExportCount> m_exports{};
};

// 1 when the process acts with administrator rights (here: as root);
// `*notEnabled` is set when it belongs to the administrators but does not
// act with their rights.
int IsAdminGroupEnabled(int* notEnabled);

// The suite's common-files folder: "CommonFiles Dir", else the system's
// common folder + "/Norvane/QXV"; a leading double quote is skipped; with or
// without a trailing "/" as asked. 0, or ERROR_NO_DATA (232).
DWORD GetSuiteCommonFolder(std::wstring* folder, bool trailingSlash);

// The greatest "a,b,c,d" version folder in `folder` (only real folders whose
// names are four unsigned decimal numbers count): true with its path.
bool FindHighestVersionFolder(const std::filesystem::path& folder, std::filesystem::path* found);

}  // namespace resettool
