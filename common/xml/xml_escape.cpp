#include "common/xml/xml_escape.h"

#include "platform/text/wformat.h"

namespace common::xml {

std::wstring XmlEscape(std::wstring_view text, bool escapeMarkup) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c == L'\0') continue;
    if (c == L'\t' || c == L'\n' || c == L'\r') {
      out += platform::text::FormatW(L"&#%d;", static_cast<int>(c));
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
    out += c;
  }
  return out;
}

}  // namespace common::xml
