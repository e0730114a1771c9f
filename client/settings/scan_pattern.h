// The one scan format the search-term criteria may carry: a literal prefix,
// one "%s" and a literal suffix ("q=%s", "/search/%s/"). The format comes
// from the web service, so it is never handed to a formatted-input function;
// anything else ("%d", "%n", a width, a second "%") is refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace client::settings {

struct ScanPattern {
  std::wstring prefix, suffix;
};

// The pattern, or nothing when the format is not prefix, "%s", suffix.
std::optional<ScanPattern> ParseScanPattern(std::wstring_view format);

// Scans `text` as "prefix%s" would: the prefix must match from the start,
// blanks after it are skipped and the word runs to the next blank. Empty when
// the prefix does not match, the word is empty or it has `capacity` or more
// characters (it would not fit a buffer of that size with its terminator).
std::wstring ScanWord(const ScanPattern& pattern, std::wstring_view text, std::size_t capacity);

}  // namespace client::settings
