// The items of the client's list answers, as the core's filter and the
// socket filter both read them: texts each ended by U+00FF (text after the
// last one is no item), a privacy item's mode written in decimal after
// U+00FD. Only the reading is shared; what each filter does with an item is
// its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace core::service {

inline constexpr wchar_t kListItemEnd = L'\u00FF';
inline constexpr wchar_t kPrivacyModeMark = L'\u00FD';

// Calls `file` with each item of a list answer.
template <typename File>
void ForEachListItem(std::wstring_view answer, File&& file) {
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = answer.find(kListItemEnd, begin);
    if (end == std::wstring_view::npos) return;
    file(answer.substr(begin, end - begin));
    begin = end + 1;
  }
}

// A mode written in decimal (blanks and a sign before it allowed, anything
// after its digits ignored); one that is no number, or too large, is 0,
// which never matches.
inline std::int32_t ReadListMode(std::wstring_view text) {
  std::size_t at = 0;
  while (at < text.size() && text[at] == L' ') ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == L'-' || text[at] == L'+')) negative = text[at++] == L'-';
  std::int64_t value = 0;
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
    value = value * 10 + (text[at] - L'0');
    if (value > std::numeric_limits<std::int32_t>::max()) return 0;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace core::service
