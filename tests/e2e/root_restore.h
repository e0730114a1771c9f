// What an end-to-end test changes in the test root that every test of the
// program shares, put back when the test ends, however it ends: the files
// it adds to or replaces in the suite's folders, the machine values it
// sets, the modes it changes. A core started by a later test reads that
// root (a program in the install folder is a client it starts, a value is a
// setting), so each test leaves the root as it found it.
//
// Kept in the order taken and put back in the reverse order.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/registry/winreg.h"

namespace e2e {

class RootRestore {
 public:
  RootRestore() = default;
  ~RootRestore() {
    for (auto undo = m_undo.rbegin(); undo != m_undo.rend(); ++undo) (*undo)();
  }
  RootRestore(const RootRestore&) = delete;
  RootRestore& operator=(const RootRestore&) = delete;

  // Before `path` is made or replaced: a file that was there comes back
  // with its bytes and mode (root's files only: the owner is not kept); a
  // folder that was there stays as it is (name what the test adds in it);
  // anything that was not there goes, with what it holds.
  void KeepPath(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (!fs::exists(status)) {
      m_undo.push_back([path] {
        std::error_code ignored;
        fs::remove_all(path, ignored);
      });
      return;
    }
    if (!fs::is_regular_file(status)) return;
    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const fs::perms mode = status.permissions();
    m_undo.push_back([path, bytes = std::move(bytes), mode] {
      std::error_code ignored;
      fs::remove_all(path, ignored);
      std::ofstream(path, std::ios::binary) << bytes;
      fs::permissions(path, mode, ignored);
    });
  }

  // Before the mode of `path` changes.
  void KeepMode(const std::filesystem::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    const mode_t mode = st.st_mode & 07777;
    m_undo.push_back([path, mode] { chmod(path.c_str(), mode); });
  }

  // Before the value `name` of HKLM `key` is set or deleted.
  void KeepMachineValue(const std::wstring& key, const std::wstring& name) {
    HKEY opened = nullptr;
    DWORD type = 0;
    DWORD size = 0;
    std::vector<BYTE> data;
    bool had = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &opened) == ERROR_SUCCESS;
    if (had) {
      had = RegQueryValueExW(opened, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
      data.resize(size);
      had = had && RegQueryValueExW(opened, name.c_str(), nullptr, &type, data.data(), &size) == ERROR_SUCCESS;
      data.resize(size);
      RegCloseKey(opened);
    }
    m_undo.push_back([key, name, had, type, data] {
      if (had) {
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), type, data.data(),
                        static_cast<DWORD>(data.size()));
        return;
      }
      HKEY opened = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &opened) != ERROR_SUCCESS) return;
      RegDeleteValueW(opened, name.c_str());
      RegCloseKey(opened);
    });
  }

  // Before anything below `key` of `base` changes: the whole key, its
  // values and sub-keys, comes back as it was (or goes, when it was not
  // there).
  void KeepTree(HKEY base, const std::wstring& key) {
    auto kept = std::make_shared<std::vector<KeptKey>>();
    ReadTree(base, key, *kept);
    m_undo.push_back([base, key, kept] {
      RegDeleteTreeW(base, key.c_str());
      for (const KeptKey& part : *kept) {
        HKEY made = nullptr;
        if (RegCreateKeyExW(base, part.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr) !=
            ERROR_SUCCESS) {
          continue;
        }
        for (const KeptValue& value : part.values) {
          RegSetValueExW(made, value.name.c_str(), 0, value.type, value.data.data(),
                         static_cast<DWORD>(value.data.size()));
        }
        RegCloseKey(made);
      }
    });
  }

 private:
  struct KeptValue {
    std::wstring name;
    DWORD type = 0;
    std::vector<BYTE> data;
  };
  struct KeptKey {
    std::wstring path;
    std::vector<KeptValue> values;
  };

  // `key` and every key below it, parents before what they hold.
  static void ReadTree(HKEY base, const std::wstring& key, std::vector<KeptKey>& out) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(base, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return;
    DWORD subKeys = 0;
    DWORD values = 0;
    DWORD longestKey = 0;
    DWORD longestName = 0;
    DWORD longestData = 0;
    RegQueryInfoKeyW(opened, nullptr, nullptr, nullptr, &subKeys, &longestKey, nullptr, &values, &longestName,
                     &longestData, nullptr, nullptr);
    KeptKey kept{key, {}};
    for (DWORD i = 0; i < values; ++i) {
      std::vector<wchar_t> name(longestName + 1);
      DWORD nameChars = static_cast<DWORD>(name.size());
      KeptValue value;
      value.data.resize(longestData);
      DWORD bytes = static_cast<DWORD>(value.data.size());
      if (RegEnumValueW(opened, i, name.data(), &nameChars, nullptr, &value.type, value.data.data(), &bytes) !=
          ERROR_SUCCESS) {
        continue;
      }
      value.name.assign(name.data(), nameChars);
      value.data.resize(bytes);
      kept.values.push_back(std::move(value));
    }
    std::vector<std::wstring> children;
    for (DWORD i = 0; i < subKeys; ++i) {
      std::vector<wchar_t> name(longestKey + 1);
      DWORD nameChars = static_cast<DWORD>(name.size());
      if (RegEnumKeyExW(opened, i, name.data(), &nameChars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        children.emplace_back(name.data(), nameChars);
      }
    }
    RegCloseKey(opened);
    out.push_back(std::move(kept));
    for (const std::wstring& child : children) ReadTree(base, key + L"\\" + child, out);
  }

  std::vector<std::function<void()>> m_undo;
};

}  // namespace e2e
