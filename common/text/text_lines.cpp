#include "common/text/text_lines.h"

#include <string_view>

#include "common/text/compare.h"
#include "common/text/conversions.h"

namespace common::text {
namespace {

std::wstring_view Trim(std::wstring_view s) {
  constexpr std::wstring_view kWhite = L" \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kWhite);
  if (first == std::wstring_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhite) - first + 1);
}

}  // namespace

void CTextLines::SetText(const char* text, std::size_t count) {
  m_Lines.clear();
  const std::wstring wide = NarrowBytesToWide(text, count);
  const std::wstring_view all(wide);
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(L'\n', start);
    if (end == std::wstring_view::npos) end = all.size();
    if (end > start) m_Lines.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  m_Empty = m_Lines.empty();
}

std::wstring CTextLines::GetLineBeforeIssuer() const {
  for (std::size_t i = 0; i < m_Lines.size(); ++i) {
    if (EqualsNoCase(Trim(m_Lines[i]), std::wstring_view(L"Issuer:"))) {
      return i == 0 ? std::wstring() : std::wstring(Trim(m_Lines[i - 1]));
    }
  }
  return {};
}

}  // namespace common::text
