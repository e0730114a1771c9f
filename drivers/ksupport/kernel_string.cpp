#include "drivers/ksupport/kernel_string.h"

#include <cstring>

#include "drivers/ksupport/pool.h"

namespace ksupport {
namespace {
constexpr ULONG kMaxCapacity = 0xFFFC;  // so that capacity + terminator fits a USHORT
}

KernelString::KernelString(POOL_TYPE pool) : m_pool(pool) {}

KernelString::KernelString(const UNICODE_STRING& source, POOL_TYPE pool) : m_pool(pool) { Assign(source); }

KernelString::KernelString(const WCHAR* source, POOL_TYPE pool) : m_pool(pool) { Assign(source); }

bool KernelString::Allocate(USHORT capacity) {
  auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(m_pool, ULONG{capacity} + sizeof(WCHAR), kTagDefault));
  if (buffer == nullptr) return false;
  std::memset(buffer, 0, ULONG{capacity} + sizeof(WCHAR));
  m_string.Buffer = buffer;
  m_string.MaximumLength = capacity;
  return true;
}

void KernelString::Terminate() {
  if (m_string.Buffer != nullptr) m_string.Buffer[m_string.Length / sizeof(WCHAR)] = 0;
}

void KernelString::Release() {
  if (m_string.Buffer != nullptr) ExFreePoolWithTag(m_string.Buffer, kTagDefault);
  m_string = UNICODE_STRING{0, 0, nullptr};
}

bool KernelString::Reserve(USHORT bytes) {
  Release();
  if (bytes > kMaxCapacity) return false;
  return Allocate(bytes);
}

bool KernelString::Grow(ULONG extraBytes) {
  ULONG wanted = ULONG{m_string.Length} + extraBytes;
  if (wanted > kMaxCapacity) return false;
  if (m_string.Buffer != nullptr && ULONG{m_string.MaximumLength} >= wanted + sizeof(WCHAR)) return true;
  WCHAR* old = m_string.Buffer;
  USHORT length = m_string.Length;
  m_string.Buffer = nullptr;
  if (!Allocate(static_cast<USHORT>(wanted))) {
    if (old != nullptr) ExFreePoolWithTag(old, kTagDefault);
    m_string = UNICODE_STRING{0, 0, nullptr};
    return false;
  }
  if (old != nullptr) {
    std::memcpy(m_string.Buffer, old, length);
    ExFreePoolWithTag(old, kTagDefault);
  }
  m_string.Length = length;
  Terminate();
  return true;
}

bool KernelString::Assign(const UNICODE_STRING& source) {
  USHORT length = source.Buffer != nullptr ? static_cast<USHORT>(source.Length & ~1u) : 0;
  if (length == 0) {
    m_string.Length = 0;
    Terminate();
    return true;
  }
  // A source whose length exceeds its maximum is sized by its length.
  USHORT wanted = source.MaximumLength > length ? source.MaximumLength : length;
  if (wanted > kMaxCapacity) wanted = static_cast<USHORT>(kMaxCapacity);
  if (length > wanted) length = wanted;
  if (m_string.Buffer == nullptr || m_string.MaximumLength < wanted) {
    Release();
    if (!Allocate(wanted)) return false;
  }
  std::memmove(m_string.Buffer, source.Buffer, length);
  m_string.Length = length;
  Terminate();
  return true;
}

bool KernelString::Assign(const WCHAR* source) {
  UNICODE_STRING counted;
  RtlInitUnicodeString(&counted, source);
  return Assign(counted);
}

bool KernelString::Append(const UNICODE_STRING& source) {
  if (source.Buffer == nullptr || source.Length == 0) return true;
  if (!Grow(source.Length) ||
      !NT_SUCCESS(RtlAppendUnicodeStringToString(&m_string, &source))) {
    m_string.Length = 0;
    Terminate();
    return false;
  }
  Terminate();
  return true;
}

bool KernelString::Append(const WCHAR* source) {
  UNICODE_STRING counted;
  RtlInitUnicodeString(&counted, source);
  return Append(counted);
}

WCHAR KernelString::At(SIZE_T index) const {
  return index < Chars() ? m_string.Buffer[index] : 0;
}

}  // namespace ksupport
