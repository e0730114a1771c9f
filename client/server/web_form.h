// The form body of a web-service command: pairs "name=value" joined by "&",
// values percent-encoded so that the finished form is ASCII.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace client::server {

// Letters and digits stay; every other unit up to 0xFF is one "%XX" group of
// its own value (U+00E9 gives %E9, not its UTF-8 form); a unit above 0xFF is
// the "%XX" groups of its UTF-8 bytes (UrlEncodeWideChar).
std::wstring UrlEncodeValue(std::wstring_view value);
// The upper-case percent groups of one unit's UTF-8 form (two groups up to
// 0x7FF, three up to 0xFFFF, four beyond, as this system's wide characters
// may hold a whole character outside the basic plane).
std::wstring UrlEncodeWideChar(wchar_t unit);

// Appends "&" (when the form is not empty), the name as it is, "=" and the
// encoded value.
void AppendFormField(std::wstring& form, std::wstring_view name, std::wstring_view value);
// The same with the signed number in decimal (-1 is sent as %2D1).
void AppendFormFieldInt(std::wstring& form, std::wstring_view name, std::int32_t number);

}  // namespace client::server
