// Field text: the key-value form in which the web service sends settings and
// replies and the client passes settings on. Each item is written as
//   "|" key "|" value "<BR>"
// and items follow one another directly or with anything in between. There
// is no escaping: a value cannot hold "<BR>", and a key with its bars found
// inside an earlier value is found there. The first occurrence of a key
// counts; keys are matched case-sensitively.
#pragma once

#include <string>
#include <string_view>

namespace common::fieldtext {

inline constexpr std::wstring_view kPrefsValueEnd = L"<BR>";

// The value of `key` (written with its bars, such as "|catmask|") in `text`:
// the text from the bar after the key's first character up to the next
// "<BR>". Empty when the key is missing or no "<BR>" follows it.
std::wstring ExtractPrefsValue(std::wstring_view key, std::wstring_view text);

}  // namespace common::fieldtext
