#include "common/fieldtext/prefs_value.h"

namespace common::fieldtext {

std::wstring ExtractPrefsValue(std::wstring_view key, std::wstring_view text) {
  if (key.empty()) return {};
  const std::size_t at = text.find(key);
  if (at == std::wstring_view::npos) return {};
  // The bar after the key's first character is the key's closing one for
  // every key written with its bars.
  const std::size_t bar = text.find(L'|', at + 1);
  if (bar == std::wstring_view::npos) return {};
  const std::size_t end = text.find(kPrefsValueEnd, bar);
  if (end == std::wstring_view::npos) return {};
  return std::wstring(text.substr(bar + 1, end - bar - 1));
}

}  // namespace common::fieldtext
