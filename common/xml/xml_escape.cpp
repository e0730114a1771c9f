#include "common/xml/xml_escape.h"

#include <type_traits>

#include "platform/text/wformat.h"

namespace common::xml {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The characters of XML 1.0 at or above the space.
bool IsXmlChar(char32_t c) {
  return (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

std::wstring XmlEscape(std::wstring_view text, bool escapeMarkup) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // wchar_t may be signed; the code point is the unit's unsigned value.
    char32_t c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
    if (c == 0) continue;
    if (c == L'\t' || c == L'\n' || c == L'\r') {
      if (escapeMarkup) {
        out += platform::text::FormatW(L"&#%d;", static_cast<int>(c));
      } else {
        out += static_cast<wchar_t>(c);
      }
      continue;
    }
    if (c < 32) {
      out += L' ';
      continue;
    }
    if (escapeMarkup) {
      switch (c) {
        case L'&': out += L"&amp;"; continue;
        case L'<': out += L"&lt;"; continue;
        case L'>': out += L"&gt;"; continue;
        case L'"': out += L"&quot;"; continue;
        case L'\'': out += L"&apos;"; continue;
        default: break;
      }
    }
    if (IsHighSurrogate(c) && i + 1 < text.size()) {
      const char32_t next = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i + 1]));
      if (IsLowSurrogate(next)) {
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
    }
    if (!IsXmlChar(c)) c = kReplacement;
    static_assert(sizeof(wchar_t) >= 4, "code points above U+FFFF need a 32-bit wchar_t");
    out += static_cast<wchar_t>(c);
  }
  return out;
}

}  // namespace common::xml
