// The code pages that narrow host-name text may be written in, and the
// character conversions between them and Unicode that the IDNA module does
// one character at a time.
//
// The installed code pages are Windows-1252 (the system's ANSI code page),
// ISO 8859-1 and US-ASCII. Conversions behave as the Win32 ones do when given
// no flags: a byte that the code page does not define fails, and a character
// that the code page cannot show becomes the default character '?'.
#pragma once

#include <cstdint>
#include <span>

#include "platform/base/win_types.h"

namespace common::idna {

inline constexpr std::uint32_t kCodePageAnsi = 0;  // "the system's ANSI code page"
inline constexpr std::uint32_t kCodePageWindows1252 = 1252;
inline constexpr std::uint32_t kCodePageLatin1 = 28591;
inline constexpr std::uint32_t kCodePageUsAscii = 20127;

// The system's ANSI and OEM code pages.
std::uint32_t SystemAnsiCodePage();
std::uint32_t SystemOemCodePage();

// The installed code pages, in the order the system lists them.
std::span<const std::uint32_t> InstalledCodePages();
bool IsValidCodePage(std::uint32_t code_page);
// The code page's display name, or null when the system has none.
const wchar_t* CodePageName(std::uint32_t code_page);

// One byte to one Unicode character. On failure returns false and sets *error
// to the Win32 error code.
bool ByteToUnicode(std::uint32_t code_page, unsigned char byte, wchar_t* unit, DWORD* error);
// One code point to at most 4 bytes; returns the byte count, or 0 with *error
// set on failure.
int UnicodeToBytes(std::uint32_t code_page, wchar_t unit, char out[4], DWORD* error);

// The system's message text for a Win32 error code, or null when it has none.
const char* SystemErrorMessage(DWORD error);

}  // namespace common::idna
