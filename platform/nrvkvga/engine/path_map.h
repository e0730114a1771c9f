// The one table between this system's folders and the Windows names that
// the engine's patterns are written in. Files and programs are named by the
// first (longest) folder of the table that holds them; anything else becomes
// "C:" followed by its path with "\" for "/". A program without an extension
// is named with ".EXE" added ("/opt/brackwater/ksd" -> "C:\Program
// Files\Brackwater\ksd.EXE"). The machine registry's store files are named as
// the keys and values they hold ("HKLM\SOFTWARE\BRACKWATER\Settings\Dir").
//
//   the data folder ("<common app data>/Brackwater")  C:\ProgramData\Brackwater
//   the suite's program folder (the "Dir" setting)     C:\Program Files\Brackwater
//   the platform's install folder                       C:\Program Files\Norvane\Granite
//   /usr/sbin, /usr/bin, /sbin, /bin                    C:\Windows\System32
//   /home                                               C:\Users
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::kvg {

struct FolderName {
  std::filesystem::path folder;  // absolute, without a trailing "/"
  std::wstring windows;
};

struct RegistryObjectName {
  DWORD type = 0;  // NrvKvg::kObjectRegistryKey or kObjectRegistryValue
  std::wstring name;
};

class PathMap {
 public:
  // The table of this machine: its folders from the suite's root and
  // registry. A folder that is not set is left out.
  static PathMap FromSystem();
  PathMap(std::vector<FolderName> folders, std::filesystem::path machineRegistry);

  std::wstring FileName(const std::filesystem::path& file) const;
  std::wstring ProgramName(const std::filesystem::path& program) const;
  // The key or value that a file of the machine registry's store holds; the
  // store's own files ("@...") belong to their key. Nothing for a file
  // outside the store.
  std::optional<RegistryObjectName> RegistryName(const std::filesystem::path& file) const;

  // The folders whose files the suite's policy names (program and data
  // folders), and the machine registry's store.
  std::vector<std::filesystem::path> FileFolders() const;
  // The data folder and the suite's program folder of the table; empty when
  // the table has none.
  std::filesystem::path DataFolder() const;
  std::filesystem::path ProgramFolder() const;
  const std::filesystem::path& machineRegistry() const { return m_machineRegistry; }

 private:
  std::vector<FolderName> m_folders;  // longest folder first
  std::filesystem::path m_machineRegistry;
};

}  // namespace platform::kvg
