#include "client/settings/scan_pattern.h"

namespace client::settings {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

}  // namespace

std::optional<ScanPattern> ParseScanPattern(std::wstring_view format) {
  const std::size_t at = format.find(L'%');
  if (at == std::wstring_view::npos || at + 1 >= format.size() || format[at + 1] != L's') return std::nullopt;
  if (format.find(L'%', at + 2) != std::wstring_view::npos) return std::nullopt;
  return ScanPattern{std::wstring(format.substr(0, at)), std::wstring(format.substr(at + 2))};
}

std::wstring ScanWord(const ScanPattern& pattern, std::wstring_view text, std::size_t capacity) {
  if (text.substr(0, pattern.prefix.size()) != pattern.prefix) return {};
  std::size_t start = pattern.prefix.size();
  while (start < text.size() && IsBlank(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  if (end == start || end - start >= capacity) return {};
  return std::wstring(text.substr(start, end - start));
}

}  // namespace client::settings
