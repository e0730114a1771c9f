// Conversions between the programs' wide text and the narrow text they send,
// store or log. "ANSI" is Windows-1252 on every machine; characters it cannot
// show become "?", and text UTF-8 cannot hold (lone surrogates) becomes
// U+FFFD. Nothing here fails or reports an error.
//
// "Terminated" functions stop at the first NUL of their input, as the C strings
// they were written for did; the others convert every character given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::text {

// UTF-8 of the text up to its first NUL (a null pointer gives "").
std::string WideToUtf8(const wchar_t* text);
std::string WideToUtf8(std::wstring_view text);

// ANSI of every character of the string, embedded NULs included.
std::string WideToNarrowString(std::wstring_view text);

// ANSI of the text up to its first NUL (a null pointer gives "").
std::string WideToAnsi(std::wstring_view text);
std::string WideToAnsi(const wchar_t* text);

// Wide text of ANSI text up to its first NUL (a null pointer gives "").
std::wstring AnsiToWide(std::string_view text);
std::wstring AnsiToWide(const char* text);

// Wide text of exactly `count` ANSI bytes (null gives "").
std::wstring NarrowBytesToWide(const char* bytes, std::size_t count);

}  // namespace common::text
