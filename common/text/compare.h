// Case mapping, comparison and search. Case is folded for the ASCII letters
// only, whatever the locale, so results are the same on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/ascii_case.h"

namespace common::text {

inline constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

std::string ToLowerCopy(std::string_view text);
std::wstring ToLowerCopy(std::wstring_view text);
std::string ToUpperCopy(std::string_view text);
std::wstring ToUpperCopy(std::wstring_view text);

// The suite's one comparison without case (ASCII letters fold).
using platform::text::EndsWithNoCase;
using platform::text::EqualsNoCase;
using platform::text::StartsWithNoCase;

// Position of the first occurrence ignoring case, or kNotFound (-1). An empty
// needle is found at 0.
std::size_t FindNoCase(std::string_view text, std::string_view needle);
std::size_t FindNoCase(std::wstring_view text, std::wstring_view needle);
bool ContainsNoCase(std::wstring_view text, std::wstring_view needle);

// Case-sensitive; the needle ends at its first NUL, and a null needle is never
// contained.
bool Contains(std::wstring_view text, const wchar_t* needle);
bool Contains(std::wstring_view text, std::wstring_view needle);

bool StartsWith(std::string_view text, std::string_view prefix);
bool StartsWith(std::wstring_view text, std::wstring_view prefix);

// Non-overlapping occurrences of `needle` in `text`, left to right ("aa" in
// "aaaa" is 2). An empty needle occurs 0 times.
std::uint32_t CountOccurrences(std::wstring_view needle, std::wstring_view text);

}  // namespace common::text
