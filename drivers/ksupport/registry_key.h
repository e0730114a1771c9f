// A registry key held open by path, as the packet driver reads its
// parameters. Registry calls run at PASSIVE_LEVEL.
#pragma once

#include "drivers/ksupport/kernel_string.h"

namespace ksupport {

class RegistryKey {
 public:
  RegistryKey() : m_path(PagedPool) {}
  ~RegistryKey() { Close(); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Opens the key with full access, or creates it (volatile when asked).
  // An empty path gives STATUS_INVALID_PARAMETER.
  NTSTATUS Open(const WCHAR* path, bool isVolatile);
  // Opens parent + "\" + name (no second backslash when the parent ends in one).
  NTSTATUS OpenSubKey(const WCHAR* parentPath, const WCHAR* name, bool isVolatile);
  // `bytes` gives the buffer's size and receives the data's. A missing value
  // gives STATUS_OBJECT_NAME_NOT_FOUND, another type
  // STATUS_OBJECT_TYPE_MISMATCH, a short buffer STATUS_BUFFER_TOO_SMALL with
  // the size needed.
  NTSTATUS QueryValue(const WCHAR* name, void* buffer, ULONG* bytes, ULONG type);
  NTSTATUS QueryDword(const WCHAR* name, ULONG* value);
  void Close();

  bool IsOpen() const { return m_handle != nullptr; }
  const KernelString& path() const { return m_path; }

 private:
  HANDLE m_handle = nullptr;
  KernelString m_path;
};

}  // namespace ksupport
