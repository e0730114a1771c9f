#include "common/text/compare.h"

#include <algorithm>

namespace common::text {
namespace {

template <class Ch>
Ch Lower(Ch c) {
  return platform::text::AsciiLower(c);
}

template <class Ch>
Ch Upper(Ch c) {
  return c >= Ch('a') && c <= Ch('z') ? static_cast<Ch>(c - Ch('a') + Ch('A')) : c;
}

template <class Ch, class Map>
std::basic_string<Ch> MapCopy(std::basic_string_view<Ch> text, Map map) {
  std::basic_string<Ch> out(text);
  std::transform(out.begin(), out.end(), out.begin(), map);
  return out;
}

template <class Ch>
std::size_t FindNoCaseT(std::basic_string_view<Ch> text, std::basic_string_view<Ch> needle) {
  const auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                              [](Ch x, Ch y) { return Lower(x) == Lower(y); });
  if (it == text.end() && !needle.empty()) return kNotFound;
  return static_cast<std::size_t>(it - text.begin());
}

}  // namespace

std::string ToLowerCopy(std::string_view text) { return MapCopy(text, Lower<char>); }
std::wstring ToLowerCopy(std::wstring_view text) { return MapCopy(text, Lower<wchar_t>); }
std::string ToUpperCopy(std::string_view text) { return MapCopy(text, Upper<char>); }
std::wstring ToUpperCopy(std::wstring_view text) { return MapCopy(text, Upper<wchar_t>); }

std::size_t FindNoCase(std::string_view text, std::string_view needle) { return FindNoCaseT(text, needle); }
std::size_t FindNoCase(std::wstring_view text, std::wstring_view needle) { return FindNoCaseT(text, needle); }

bool ContainsNoCase(std::wstring_view text, std::wstring_view needle) {
  return FindNoCase(text, needle) != kNotFound;
}

bool Contains(std::wstring_view text, const wchar_t* needle) {
  return needle != nullptr && Contains(text, std::wstring_view(needle));
}

bool Contains(std::wstring_view text, std::wstring_view needle) {
  const auto nul = needle.find(L'\0');
  if (nul != std::wstring_view::npos) needle = needle.substr(0, nul);
  return text.find(needle) != std::wstring_view::npos;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool StartsWith(std::wstring_view text, std::wstring_view prefix) { return text.starts_with(prefix); }

std::uint32_t CountOccurrences(std::wstring_view needle, std::wstring_view text) {
  if (needle.empty()) return 0;
  std::uint32_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::wstring_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace common::text
