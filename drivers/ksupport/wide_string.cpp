#include "drivers/ksupport/wide_string.h"

#include <cstring>

#include "drivers/ksupport/pool.h"

namespace ksupport {

SIZE_T WideLength(const WCHAR* text) {
  if (text == nullptr) return 0;
  SIZE_T n = 0;
  while (text[n] != 0) ++n;
  return n;
}

SIZE_T WideBoundedLength(const WCHAR* text, SIZE_T bound) {
  if (text == nullptr) return 0;
  SIZE_T n = 0;
  while (n < bound && text[n] != 0) ++n;
  return n;
}

SIZE_T WideCopy(WCHAR* buffer, SIZE_T capacity, const WCHAR* source) {
  if (buffer == nullptr || capacity == 0) return 0;
  SIZE_T n = WideBoundedLength(source, capacity - 1);
  if (n != 0) std::memmove(buffer, source, n * sizeof(WCHAR));
  buffer[n] = 0;
  return n;
}

SIZE_T WideAppend(WCHAR* buffer, SIZE_T capacity, const WCHAR* source) {
  if (buffer == nullptr || capacity == 0) return 0;
  SIZE_T used = WideBoundedLength(buffer, capacity - 1);
  return used + WideCopy(buffer + used, capacity - used, source);
}

const WCHAR* WideFindChar(const WCHAR* text, WCHAR c) {
  if (text == nullptr) return nullptr;
  for (; *text != 0; ++text) {
    if (*text == c) return text;
  }
  return nullptr;
}

const WCHAR* WideFindLastChar(const WCHAR* text, WCHAR c, SIZE_T bound) {
  const WCHAR* found = nullptr;
  for (SIZE_T i = 0; text != nullptr && i < bound && text[i] != 0; ++i) {
    if (text[i] == c) found = text + i;
  }
  return found;
}

WCHAR WideUpper(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c; }
bool WideIsEmpty(const WCHAR* text) { return text == nullptr || text[0] == 0; }
bool WideIsDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

WCHAR* WideAllocate(SIZE_T chars) {
  if (chars == 0 || chars > (SIZE_T{1} << 30)) return nullptr;
  auto* text = static_cast<WCHAR*>(DefaultAllocate(chars * sizeof(WCHAR)));
  if (text != nullptr) text[0] = 0;
  return text;
}

void WideFree(WCHAR* text) { DefaultFree(text); }

SIZE_T AsciiBoundedLength(const char* text, SIZE_T bound) {
  if (text == nullptr) return 0;
  SIZE_T n = 0;
  while (n < bound && text[n] != 0) ++n;
  return n;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool AsciiIsEmpty(const char* text) { return text == nullptr || text[0] == 0; }

SIZE_T AsciiAppend(char* buffer, SIZE_T capacity, const char* source) {
  if (buffer == nullptr || capacity == 0) return 0;
  SIZE_T used = AsciiBoundedLength(buffer, capacity - 1);
  SIZE_T n = AsciiBoundedLength(source, capacity - 1 - used);
  if (n != 0) std::memmove(buffer + used, source, n);
  buffer[used + n] = 0;
  return used + n;
}

SIZE_T AsciiWiden(WCHAR* buffer, SIZE_T capacity, const char* source) {
  if (buffer == nullptr || capacity == 0) return 0;
  SIZE_T n = AsciiBoundedLength(source, capacity - 1);
  for (SIZE_T i = 0; i < n; ++i) buffer[i] = static_cast<UCHAR>(source[i]);
  buffer[n] = 0;
  return n;
}

int AsciiCompareWide(const char* ascii, const WCHAR* wide) {
  for (SIZE_T i = 0;; ++i) {
    int a = static_cast<UCHAR>(ascii[i]);
    int w = wide[i];
    if (a != w || a == 0) return a - w;
  }
}

}  // namespace ksupport
