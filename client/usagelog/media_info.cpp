#include "client/usagelog/media_info.h"

#include "common/text/split.h"

namespace client::usagelog {
namespace {

constexpr wchar_t kEmptyMark[] = L"_";

void EscapeText(std::wstring& text, bool dropLineBreaks) {
  if (text.empty()) {
    text = kEmptyMark;
    return;
  }
  if (dropLineBreaks) std::erase_if(text, [](wchar_t c) { return c == L'\r' || c == L'\n'; });
  common::text::ReplaceAll(text, L" ", L"%20");
  // A text of line breaks only would otherwise leave an empty token.
  if (text.empty()) text = kEmptyMark;
}

void UnescapeText(std::wstring& text, bool blanks) {
  if (text == kEmptyMark) {
    text.clear();
    return;
  }
  if (blanks) common::text::ReplaceAll(text, L"%20", L" ");
}

}  // namespace

void CMediaInfo::EscapeForLog() {
  EscapeText(m_Text1, true);
  EscapeText(m_Text2, true);
  if (m_Text3.empty()) m_Text3 = kEmptyMark;
  EscapeText(m_Text4, true);
  EscapeText(m_Text5, true);
  EscapeText(m_Text6, false);
}

void CMediaInfo::UnescapeFromLog() {
  UnescapeText(m_Text1, true);
  UnescapeText(m_Text2, true);
  UnescapeText(m_Text3, false);
  UnescapeText(m_Text4, true);
  UnescapeText(m_Text5, true);
  UnescapeText(m_Text6, true);
}

}  // namespace client::usagelog
