// Case-insensitive prefix checks for protocol and path texts, where only the
// ASCII letters fold (header names, URL schemes, pipe path prefixes): no
// locale is consulted, so the answer never depends on the machine.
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

constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return StartsWithNoCase<char>(text, prefix);
}
constexpr bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  return StartsWithNoCase<wchar_t>(text, prefix);
}

}  // namespace platform::text
