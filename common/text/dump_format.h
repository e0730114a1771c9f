// The "name=value," and "name:c" pieces that object dumps in the logs are
// built from, and a printable copy of binary data for a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::text {

// name "=" value ",". An empty value (or an absent number) is written
// "unassigned"; one NUL that ends the value is dropped. An ANSI value is
// converted with `AnsiToWide` (so it ends at its first NUL).
std::wstring FormatNameValue(std::wstring_view name, std::wstring_view value);
std::wstring FormatNameValue(std::wstring_view name, std::string_view ansiValue);
std::wstring FormatNameValue(std::wstring_view name, std::uint64_t value);
std::wstring FormatNameValue(std::wstring_view name, std::optional<std::uint64_t> value);

// name ":" ch; the name may be ANSI text.
std::wstring FormatNameChar(std::wstring_view name, wchar_t ch);
std::wstring FormatNameChar(std::string_view ansiName, wchar_t ch);

// A copy of the same length in which every byte below 0x20 or from 0x80 up
// is "0".
std::string PrintableCopy(std::string_view bytes);

}  // namespace common::text
