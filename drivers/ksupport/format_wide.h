// The library's wide formatter: printf-style conversions into a UTF-16
// buffer of a given capacity. Arguments are typed, so a conversion can never
// read or write memory that was not given to it: a text conversion takes the
// text kind its argument has, and %n writes only through a count argument,
// and never more bytes than that argument has.
//
// Conversions: flags " #+-0", width and precision (digits or "*"), sizes I8,
// I16, I32, I64, h, l, ll, L; types d i u o x X p P c w C s S n. Any other
// type letter ends the conversion and writes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

class FormatArg {
 public:
  enum class Kind { Integer, WideText, NarrowText, Count };

  template <class T>
    requires std::is_integral_v<T>
  FormatArg(T v) : m_kind(Kind::Integer), m_bits(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))) {
    if constexpr (std::is_unsigned_v<T>) m_bits = static_cast<std::uint64_t>(v);
  }
  FormatArg(const WCHAR* text) : m_kind(Kind::WideText), m_wide(text) {}
  FormatArg(const char* text) : m_kind(Kind::NarrowText), m_narrow(text) {}
  FormatArg(const void* pointer) : m_kind(Kind::Integer), m_bits(reinterpret_cast<std::uintptr_t>(pointer)) {}

  // Where %n stores the count.
  template <class T>
    requires std::is_integral_v<T>
  static FormatArg CountInto(T* target) {
    FormatArg arg(0);
    arg.m_kind = Kind::Count;
    arg.m_target = target;
    arg.m_targetBytes = sizeof(T);
    return arg;
  }

  Kind kind() const { return m_kind; }
  std::uint64_t bits() const { return m_bits; }
  const WCHAR* wide() const { return m_wide; }
  const char* narrow() const { return m_narrow; }
  void* target() const { return m_target; }
  std::size_t targetBytes() const { return m_targetBytes; }

 private:
  Kind m_kind;
  std::uint64_t m_bits = 0;
  const WCHAR* m_wide = nullptr;
  const char* m_narrow = nullptr;
  void* m_target = nullptr;
  std::size_t m_targetBytes = 0;
};

// Returns the number of characters the whole output needs, without the
// terminator. Output beyond the capacity is counted but not stored; the
// buffer is always terminated (when it has room for anything).
SIZE_T FormatWideString(WCHAR* buffer, SIZE_T capacity, const WCHAR* format, std::span<const FormatArg> args);

template <class... A>
SIZE_T FormatWide(WCHAR* buffer, SIZE_T capacity, const WCHAR* format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return FormatWideString(buffer, capacity, format, std::span<const FormatArg>(list, sizeof...(A)));
}

// A new string (tag "NRV0") that the caller frees with WideFree; null on failure.
WCHAR* FormatAndAllocate(const WCHAR* format, std::span<const FormatArg> args);

template <class... A>
WCHAR* FormatAllocated(const WCHAR* format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return FormatAndAllocate(format, std::span<const FormatArg>(list, sizeof...(A)));
}

}  // namespace ksupport
