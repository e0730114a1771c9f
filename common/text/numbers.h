// Numbers to decimal text and back, in the forms the suite's messages and
// settings use (no padding, no grouping, "-" before negatives).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common::text {

std::wstring IntToWString(std::int32_t value);
std::string IntToString(std::int32_t value);
std::wstring UInt64ToWString(std::uint64_t value);
// A string of exactly that one character (a NUL included).
std::wstring CharToWString(wchar_t ch);

// Leading white space, an optional sign and decimal digits; 0 when the text
// does not begin with a number or the number does not fit 32 bits.
std::int32_t WStringToInt(std::wstring_view text);

}  // namespace common::text
