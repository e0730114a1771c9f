// Preparing free text for an XML document.
#pragma once

#include <string>
#include <string_view>

namespace common::xml {

// Every unit of the text, embedded NULs included, in order:
//   - NUL is dropped;
//   - other controls below 32 except tab, line feed and carriage return
//     become a space;
//   - tab, line feed and carriage return: kept as they are when
//     `escapeMarkup` is clear (the document writes the references it needs
//     when it serialises, so the text reads back as written); written as
//     "&#9;", "&#10;", "&#13;" when it is set, because the caller then puts
//     the result into markup by hand, where a parser would fold them;
//   - with `escapeMarkup`, & < > " ' become &amp; &lt; &gt; &quot; &apos;;
//   - a surrogate pair held as two units becomes the one character it encodes;
//   - anything else XML cannot hold (U+FFFE, U+FFFF, lone surrogates, values
//     above U+10FFFF) becomes U+FFFD, so the document always parses back;
//   - everything else is kept.
// The report builders pass escapeMarkup = false: the document escapes markup
// when it serialises, and only the controls would make it unreadable.
std::wstring XmlEscape(std::wstring_view text, bool escapeMarkup);

}  // namespace common::xml
