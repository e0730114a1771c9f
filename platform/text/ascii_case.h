// The one case-insensitive comparison of the suite: only the ASCII letters
// fold (header names, URL schemes, pipe path prefixes, value and program
// names), and no locale is consulted, so the answer never depends on the
// machine.
#pragma once

#include <string_view>

namespace platform::text {

template <typename Char>
constexpr Char AsciiLower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

template <typename Char>
constexpr bool StartsWithNoCase(std::basic_string_view<Char> text, std::basic_string_view<Char> prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  }
  return true;
}

template <typename Char>
constexpr bool EqualsNoCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

template <typename Char>
constexpr bool EndsWithNoCase(std::basic_string_view<Char> text, std::basic_string_view<Char> suffix) {
  return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

constexpr bool EqualsNoCase(std::string_view a, std::string_view b) { return EqualsNoCase<char>(a, b); }
constexpr bool EqualsNoCase(std::wstring_view a, std::wstring_view b) { return EqualsNoCase<wchar_t>(a, b); }
constexpr bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return EndsWithNoCase<char>(text, suffix);
}
constexpr bool EndsWithNoCase(std::wstring_view text, std::wstring_view suffix) {
  return EndsWithNoCase<wchar_t>(text, suffix);
}

constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return StartsWithNoCase<char>(text, prefix);
}
constexpr bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  return StartsWithNoCase<wchar_t>(text, prefix);
}

}  // namespace platform::text
