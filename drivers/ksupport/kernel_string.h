// A counted UTF-16 string in pool memory, always terminated, that can be
// handed to the kernel wherever it expects a UNICODE_STRING. Its buffer
// (tag "NRV0") holds the capacity and two bytes for the terminator.
#pragma once

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

class KernelString {
 public:
  explicit KernelString(POOL_TYPE pool);
  KernelString(const UNICODE_STRING& source, POOL_TYPE pool);
  KernelString(const WCHAR* source, POOL_TYPE pool);
  ~KernelString() { Release(); }
  KernelString(const KernelString&) = delete;
  KernelString& operator=(const KernelString&) = delete;

  // A new empty buffer of `bytes` capacity (the old one is freed); false on failure.
  bool Reserve(USHORT bytes);
  // Room for `extraBytes` more; false on failure (the old buffer is then
  // freed too) or when the length would not fit a counted string.
  bool Grow(ULONG extraBytes);
  // False when a needed buffer cannot be allocated (the string is then empty).
  bool Assign(const UNICODE_STRING& source);
  bool Assign(const WCHAR* source);
  // On failure the length becomes 0.
  bool Append(const UNICODE_STRING& source);
  bool Append(const WCHAR* source);
  // 0 beyond the length.
  WCHAR At(SIZE_T index) const;
  void Release();

  USHORT LengthBytes() const { return m_string.Length; }
  SIZE_T Chars() const { return m_string.Length / sizeof(WCHAR); }
  bool Empty() const { return m_string.Length == 0; }
  const WCHAR* Text() const { return m_string.Buffer != nullptr ? m_string.Buffer : u""; }
  UNICODE_STRING* Counted() { return &m_string; }
  const UNICODE_STRING* Counted() const { return &m_string; }

 private:
  bool Allocate(USHORT capacity);
  void Terminate();

  UNICODE_STRING m_string{0, 0, nullptr};
  POOL_TYPE m_pool;
};

}  // namespace ksupport
