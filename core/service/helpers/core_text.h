// Text helpers of the filtering core: numbers as text, ASCII case folding,
// comparison and search, splitting, and the "key=value," fields of the
// connection dumps in the debug log.
//
// Most of these are the common runtime's own (common/text) under the names
// the core's code uses; only where the core's rule differs is there a
// separate implementation here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/compare.h"
#include "common/text/dump_format.h"
#include "common/text/numbers.h"
#include "common/text/split.h"

namespace core::service {

// ---- numbers -------------------------------------------------------------

using common::text::IntToString;   // signed 32-bit, decimal
using common::text::IntToWString;  // signed 32-bit, decimal

// Decimal.
std::wstring UShortToWString(std::uint16_t value);
// Decimal with "-" before negative values.
std::wstring Int64ToWString(std::int64_t value);

// ---- case and comparison (only A-Z and a-z are folded) -------------------

inline std::string ToLowerNarrow(std::string_view text) { return common::text::ToLowerCopy(text); }
inline std::string ToUpperNarrow(std::string_view text) { return common::text::ToUpperCopy(text); }
inline std::wstring ToUpperWide(std::wstring_view text) { return common::text::ToUpperCopy(text); }
inline bool IsEqualNoCase(std::string_view a, std::string_view b) { return common::text::EqualsNoCase(a, b); }

// Position of the first occurrence ignoring case, or kNotPosition; an empty
// pattern is found at 0.
inline constexpr std::size_t kNotPosition = common::text::kNotFound;  // (size_t)-1, the -1 of the callers
using common::text::ContainsNoCase;
using common::text::CountOccurrences;  // (pattern, text): non-overlapping, left to right
using common::text::FindNoCase;
using common::text::StartsWith;  // exact; false when the text is shorter

// ---- splitting -------------------------------------------------------------

// The maximal runs of characters not in `delimiters`, in order, replacing
// `tokens`. True when there is at least one.
inline bool Tokenize(std::wstring_view text, std::wstring_view delimiters, std::vector<std::wstring>& tokens) {
  std::vector<std::wstring> pieces;
  common::text::SplitByAny(text, pieces, delimiters);
  tokens.swap(pieces);
  return !tokens.empty();
}

// (text, separator, before, after): before keeps the separator's first
// character, after follows the whole separator. False, outputs untouched,
// when the separator does not occur.
using common::text::SplitAtFirst;
// (path, folder, file) at the last backslash; the folder keeps it.
using common::text::SplitPath;
// (text, host, port) at the last ":"; the port is the decimal number after it
// (its low 16 bits). False, outputs untouched, without a ":".
using common::text::SplitHostPort;

// ---- dump fields -----------------------------------------------------------

// key "=" value ","; an empty value is written "unassigned", and a value
// whose last character is NUL loses it.
inline std::wstring FormatDumpField(std::wstring_view key, std::wstring_view value) {
  return common::text::FormatNameValue(key, value);
}
// The same for a narrow value, converted through the ANSI code page (up to
// its first NUL).
inline std::wstring FormatDumpFieldNarrow(std::wstring_view key, std::string_view value) {
  return common::text::FormatNameValue(key, value);
}
// The same for a number, written in signed decimal (an unsigned value above
// 2^63 comes out negative, as the dump readers expect).
std::wstring FormatDumpFieldNumber(std::wstring_view key, std::int64_t value);

// text ":" the port's low 16 bits in unsigned decimal.
std::wstring FormatAddressPort(std::wstring_view text, std::int32_t port);

// A copy in which every byte outside 32..127 is the digit "0", for log texts
// of binary data.
inline std::string MakePrintable(std::string_view bytes) { return common::text::PrintableCopy(bytes); }

}  // namespace core::service
