// The one printf-style formatter of the suite, with the meanings that the
// format strings were written for (Windows x64), not glibc's.
//
// Arguments are typed (`FormatArg`), so a wrong or missing argument can never
// read memory it does not own. The Windows meanings kept here:
//   - strings: in a wide format %s, %ls, %ws are wide and %S, %hs narrow; in a
//     narrow format %s, %hs are narrow and %S, %ls, %ws wide. Because the
//     argument knows its own kind, either string kind is accepted by either
//     conversion and converted to the output's kind (narrow = Windows-1252).
//   - characters: %c/%lc/%wc wide and %C/%hc narrow in a wide format, the other
//     way round in a narrow one. An integer given to a character conversion is
//     cut to that kind's width (16 bits wide, 8 bits narrow as Windows-1252).
//   - integer widths: none 32 bits, h 16, hh 8, l 32 (Windows long), ll/I64 64,
//     I32 32, I/z/t/j 64. The argument is first widened from its own type, then
//     cut to that width and sign- or zero-extended as the conversion asks: %d
//     of 0xFFFFFFFFu prints "-1", %x of -1 prints "ffffffff".
//   - %p prints 16 upper-case hex digits; %n prints nothing (nothing is ever
//     written through an argument); %a without a precision prints 13 hex
//     digits; null string pointers print "(null)".
// Flags - + space # 0, width, precision and '*' for either work as in C; a
// negative '*' width means left alignment, a negative '*' precision none.
//
// What happens to mistakes (never undefined):
//   - a conversion without an argument left, or whose argument is of a kind it
//     cannot print (a string for %d, a number for %s), is copied to the output
//     as written ("%d"); a wrong-kind argument is used up by it;
//   - an unknown conversion character is copied as written and uses nothing;
//   - a '*' whose argument is missing or not an integer counts as not given
//     (a wrong-kind argument is used up);
//   - %n uses up its argument, if there is one, and prints nothing;
//   - floating conversions print integer arguments by their value, and %p
//     prints an integer argument as an address;
//   - arguments left over are ignored.
// The output is cut at `maxChars` characters; no more than the output needs is
// ever allocated, whatever width or precision the format asks for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform::text {

inline constexpr std::size_t kDefaultMaxChars = 1 << 20;

// One argument of a format call. It refers to the caller's string data, so it
// lives only as long as the call's full expression.
class FormatArg {
 public:
  enum class Kind { Signed, Unsigned, Bool, NarrowChar, WideChar, Float, NarrowString, WideString, Pointer };

  FormatArg(bool v) : m_kind(Kind::Bool), m_u(v ? 1u : 0u) {}
  FormatArg(char v) : m_kind(Kind::NarrowChar), m_u(static_cast<unsigned char>(v)) {}
  FormatArg(wchar_t v) : m_kind(Kind::WideChar), m_u(static_cast<std::uint32_t>(v)) {}
  FormatArg(char16_t v) : m_kind(Kind::WideChar), m_u(v) {}
  FormatArg(char32_t v) : m_kind(Kind::WideChar), m_u(v) {}
  FormatArg(signed char v) : FormatArg(static_cast<long long>(v)) {}
  FormatArg(short v) : FormatArg(static_cast<long long>(v)) {}
  FormatArg(int v) : FormatArg(static_cast<long long>(v)) {}
  FormatArg(long v) : FormatArg(static_cast<long long>(v)) {}
  FormatArg(long long v) : m_kind(Kind::Signed), m_u(static_cast<std::uint64_t>(v)) {}
  FormatArg(unsigned char v) : FormatArg(static_cast<unsigned long long>(v)) {}
  FormatArg(unsigned short v) : FormatArg(static_cast<unsigned long long>(v)) {}
  FormatArg(unsigned int v) : FormatArg(static_cast<unsigned long long>(v)) {}
  FormatArg(unsigned long v) : FormatArg(static_cast<unsigned long long>(v)) {}
  FormatArg(unsigned long long v) : m_kind(Kind::Unsigned), m_u(v) {}
  FormatArg(float v) : m_kind(Kind::Float), m_d(v) {}
  FormatArg(double v) : m_kind(Kind::Float), m_d(v) {}
  FormatArg(long double v) : m_kind(Kind::Float), m_d(static_cast<double>(v)) {}
  // A terminated string; null prints "(null)".
  FormatArg(const char* s) : m_kind(Kind::NarrowString), m_s(s), m_len(kTerminated) {}
  FormatArg(const wchar_t* s) : m_kind(Kind::WideString), m_ws(s), m_len(kTerminated) {}
  FormatArg(std::string_view s) : m_kind(Kind::NarrowString), m_s(s.data()), m_len(s.size()) {}
  FormatArg(std::wstring_view s) : m_kind(Kind::WideString), m_ws(s.data()), m_len(s.size()) {}
  FormatArg(const std::string& s) : FormatArg(std::string_view(s)) {}
  FormatArg(const std::wstring& s) : FormatArg(std::wstring_view(s)) {}
  FormatArg(std::nullptr_t) : m_kind(Kind::Pointer), m_u(0) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char> && !std::is_same_v<std::remove_cv_t<T>, wchar_t>)
  FormatArg(T* p) : m_kind(Kind::Pointer), m_u(reinterpret_cast<std::uintptr_t>(p)) {}
  template <class E>
    requires std::is_enum_v<E>
  FormatArg(E e) : FormatArg(static_cast<std::underlying_type_t<E>>(e)) {}

  Kind kind() const { return m_kind; }
  // The integer bits, widened from the argument's own type (signed kinds are
  // sign-extended); meaningful for every kind but the float and string ones.
  std::uint64_t bits() const { return m_u; }
  double floating() const { return m_d; }
  // Strings: data and length; `terminated()` when the length is unknown (up to
  // the first NUL). Data may be null only for terminated strings.
  const char* narrow() const { return m_s; }
  const wchar_t* wide() const { return m_ws; }
  bool terminated() const { return m_len == kTerminated; }
  std::size_t length() const { return m_len; }

 private:
  static constexpr std::size_t kTerminated = static_cast<std::size_t>(-1);

  Kind m_kind;
  union {
    std::uint64_t m_u;
    double m_d;
    const char* m_s;
    const wchar_t* m_ws;
  };
  std::size_t m_len = 0;
};

std::wstring FormatWv(std::wstring_view fmt, std::span<const FormatArg> args, std::size_t maxChars);
std::string FormatAv(std::string_view fmt, std::span<const FormatArg> args, std::size_t maxChars);

// Into a caller's buffer of `cap` characters, like _snwprintf / _snprintf:
// at most cap - 1 characters and a NUL (nothing at all when cap is 0 or buf is
// null). Returns the number of characters written without the NUL, or -1 when
// the output did not fit.
int FormatWToV(wchar_t* buf, std::size_t cap, std::wstring_view fmt, std::span<const FormatArg> args);
int FormatAToV(char* buf, std::size_t cap, std::string_view fmt, std::span<const FormatArg> args);

template <class... A>
std::wstring FormatWN(std::size_t maxChars, std::wstring_view fmt, const A&... a) {
  const std::array<FormatArg, sizeof...(A)> args{FormatArg(a)...};
  return FormatWv(fmt, args, maxChars);
}

template <class... A>
std::string FormatAN(std::size_t maxChars, std::string_view fmt, const A&... a) {
  const std::array<FormatArg, sizeof...(A)> args{FormatArg(a)...};
  return FormatAv(fmt, args, maxChars);
}

template <class... A>
std::wstring FormatW(std::wstring_view fmt, const A&... a) {
  return FormatWN(kDefaultMaxChars, fmt, a...);
}

template <class... A>
std::string FormatA(std::string_view fmt, const A&... a) {
  return FormatAN(kDefaultMaxChars, fmt, a...);
}

template <class... A>
int FormatWTo(wchar_t* buf, std::size_t cap, std::wstring_view fmt, const A&... a) {
  const std::array<FormatArg, sizeof...(A)> args{FormatArg(a)...};
  return FormatWToV(buf, cap, fmt, args);
}

template <class... A>
int FormatATo(char* buf, std::size_t cap, std::string_view fmt, const A&... a) {
  const std::array<FormatArg, sizeof...(A)> args{FormatArg(a)...};
  return FormatAToV(buf, cap, fmt, args);
}

}  // namespace platform::text
