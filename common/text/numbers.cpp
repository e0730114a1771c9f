#include "common/text/numbers.h"

#include <limits>

namespace common::text {

std::wstring IntToWString(std::int32_t value) { return std::to_wstring(value); }

std::string IntToString(std::int32_t value) { return std::to_string(value); }

std::wstring UInt64ToWString(std::uint64_t value) { return std::to_wstring(value); }

std::wstring CharToWString(wchar_t ch) { return std::wstring(1, ch); }

std::int32_t WStringToInt(std::wstring_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                      : std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    any = true;
    value = value * 10 + (text[i] - L'0');
    if (value > limit) return 0;
  }
  if (!any) return 0;
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace common::text
