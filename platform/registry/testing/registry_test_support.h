// Helpers shared by the registry's tests: a fresh key per test under
// HKLM\Software\KsTest, and running a check in a forked child.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/folders/known_folders.h"
#include "platform/registry/key_name.h"
#include "platform/registry/winreg.h"

namespace registry_test {

inline std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// "Software\KsTest\<suite>.<test>", unique per test.
inline std::wstring TestKeyPath() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return L"Software\\KsTest\\" + Widen(name);
}

// HKLM when this process may write it (root, as in CI), else the user's own
// hive, so that the tests also run for a developer who is not root.
inline HKEY WritableHive() { return geteuid() == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// The folder of a key of WritableHive() on disk.
inline std::filesystem::path KeyFolderOf(const std::wstring& path) {
  std::vector<std::wstring> names;
  platform::registry::SplitKeyPath(path, names);
  std::filesystem::path folder = geteuid() == 0
                                     ? platform::folders::RegistryFolder() / "HKLM"
                                     : platform::folders::UserConfigFolder(geteuid()) / "registry";
  for (const auto& n : names) folder /= platform::registry::SubKeyEntry(n);
  return folder;
}

// The test's key, made fresh and removed afterwards.
class ScopedTestKey {
 public:
  explicit ScopedTestKey(HKEY root = WritableHive()) : m_root(root), m_path(TestKeyPath()) {
    RegDeleteTreeW(m_root, m_path.c_str());
    DWORD disposition = 0;
    m_status = RegCreateKeyExW(m_root, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key,
                              &disposition);
  }
  ~ScopedTestKey() {
    if (m_key != nullptr) RegCloseKey(m_key);
    RegDeleteTreeW(m_root, m_path.c_str());
  }
  HKEY get() const { return m_key; }
  HKEY root() const { return m_root; }
  LSTATUS status() const { return m_status; }
  const std::wstring& path() const { return m_path; }

 private:
  HKEY m_root;
  std::wstring m_path;
  HKEY m_key = nullptr;
  LSTATUS m_status = 0;
};

inline LSTATUS SetString(HKEY key, const wchar_t* name, const std::wstring& value,
                         DWORD type = REG_SZ) {
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

inline LSTATUS SetDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

inline LSTATUS QueryDword(HKEY key, const wchar_t* name, DWORD& value) {
  DWORD type = 0;
  DWORD bytes = sizeof value;
  LSTATUS st = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
  if (st == ERROR_SUCCESS && (type != REG_DWORD || bytes != 4)) return ERROR_INVALID_DATA;
  return st;
}

// The value's bytes as RegQueryValueExW gives them.
inline LSTATUS QueryBytes(HKEY key, const wchar_t* name, DWORD& type, std::string& bytes) {
  DWORD size = 0;
  LSTATUS st = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (st != ERROR_SUCCESS) return st;
  bytes.assign(size, '\0');
  st = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
  bytes.resize(size);
  return st;
}

inline std::string Bytes(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// Runs `body` in a forked child and returns its result (the child's exit
// code), or -1 when the child died.
inline int RunInChild(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace registry_test
