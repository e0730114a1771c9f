// Conversions between the programs' wide text and the byte encodings that
// leave them: UTF-16LE (pipes, UTF-16 files, checksums that count UTF-16
// units), UTF-8 (TCP, web forms, logs) and "ANSI", which is always
// Windows-1252 here, whatever the locale says.
//
// Inside the programs a std::wstring holds one Unicode code point per
// wchar_t. A lone surrogate read from UTF-16 is kept as its own unit value
// (U+D800..U+DFFF) and written back unchanged, so UTF-16 text survives a round
// trip bit for bit. No function here throws or reads outside its input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// UTF-16LE bytes of the text; code points above U+FFFF become surrogate pairs.
// Values above U+10FFFF become U+FFFD.
std::string WideToUtf16Le(std::wstring_view text);
// Decodes UTF-16LE bytes; a final odd byte is ignored; pairs are joined and
// lone surrogates are kept as they are.
std::wstring Utf16LeToWide(std::string_view bytes);
std::u16string WideToUtf16(std::wstring_view text);
std::wstring Utf16ToWide(std::u16string_view units);
// The number of UTF-16 units the text takes.
std::size_t Utf16Length(std::wstring_view text);

// UTF-8 of the text; lone surrogates and values above U+10FFFF become U+FFFD.
std::string WideToUtf8(std::wstring_view text);
// Decodes UTF-8; every invalid or truncated sequence becomes one U+FFFD
// (overlong forms and encoded surrogates are invalid).
std::wstring Utf8ToWide(std::string_view bytes);

// Windows-1252. Bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D map to the control
// characters of the same value, as Windows maps them. Characters that
// Windows-1252 cannot show become `fallback`.
std::string WideToCp1252(std::wstring_view text, char fallback = '?');
std::wstring Cp1252ToWide(std::string_view bytes);
// One character each way; -1 when the character has no Windows-1252 byte.
wchar_t Cp1252ByteToWide(unsigned char byte);
int WideToCp1252Byte(wchar_t ch);

}  // namespace platform::text
