// Preparing free text for an XML document.
#pragma once

#include <string>
#include <string_view>

namespace common::xml {

// Every unit of the text, embedded NULs included, in order:
//   - NUL is dropped;
//   - other controls below 32 except tab, line feed and carriage return
//     become a space;
//   - tab, line feed and carriage return become "&#9;", "&#10;", "&#13;";
//   - with `escapeMarkup`, & < > " ' become &amp; &lt; &gt; &quot; &apos;;
//   - everything else is kept.
// The report builders pass escapeMarkup = false: the document escapes markup
// when it serialises, and only the controls would make it unreadable.
std::wstring XmlEscape(std::wstring_view text, bool escapeMarkup);

}  // namespace common::xml
