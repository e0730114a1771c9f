#include "platform/resources/resource_format.h"

#include <vector>

namespace platform::resources {

std::wstring ResourceArg::Text() const {
  if (const auto* text = std::get_if<std::wstring>(&m_value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&m_value)) return std::to_wstring(*number);
  return std::to_wstring(std::get<std::uint64_t>(m_value));
}

std::wstring FormatResourceString(std::wstring_view pattern, std::initializer_list<ResourceArg> args) {
  const std::vector<ResourceArg> values(args);
  std::size_t next = 0;
  std::wstring out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const wchar_t c = pattern[i];
    if (c != L'%' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    std::size_t end = i + 1;
    if (pattern[end] == L'l' && end + 1 < pattern.size() && pattern[end + 1] == L's') ++end;
    const wchar_t kind = pattern[end];
    if (kind == L'%') {
      out.push_back(L'%');
      i = end;
    } else if (kind == L's' || kind == L'S' || kind == L'd' || kind == L'i' || kind == L'u') {
      if (next < values.size()) out += values[next].Text();
      ++next;
      i = end;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace platform::resources
