#include "common/inet/response_headers.h"

#include <algorithm>

namespace common::inet {
namespace {

bool IsWhiteSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

}  // namespace

std::wstring_view TrimWhiteSpace(std::wstring_view text) {
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::int32_t SplitResponseHeaders(std::wstring_view raw, std::span<std::wstring> names,
                                  std::span<std::wstring> values) {
  const std::size_t capacity = std::min(names.size(), values.size());
  std::size_t count = 0;
  while (!raw.empty() && count < capacity) {
    const std::size_t end = raw.find(L'\n');
    const std::wstring_view line = raw.substr(0, end);
    raw = end == std::wstring_view::npos ? std::wstring_view() : raw.substr(end + 1);
    const std::size_t colon = line.find(L':');
    if (colon == std::wstring_view::npos) continue;
    names[count] = std::wstring(line.substr(0, colon));
    values[count] = std::wstring(TrimWhiteSpace(line.substr(colon + 1)));
    ++count;
  }
  return static_cast<std::int32_t>(count);
}

}  // namespace common::inet
