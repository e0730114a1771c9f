#include "common/refreshd/app_version.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace common::refreshd {

namespace {

std::vector<std::wstring> NonEmptyParts(std::wstring_view text) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t dot = text.find(L'.', start);
    if (dot == std::wstring_view::npos) dot = text.size();
    if (dot > start) parts.emplace_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

}  // namespace

AppVersion ParseAppVersion(std::wstring_view text) {
  const std::vector<std::wstring> parts = NonEmptyParts(text);
  AppVersion version;
  if (!parts.empty()) {
    const std::wstring decimal = parts[0] + L"." + (parts.size() > 1 ? parts[1] : std::wstring(L"0"));
    version.number = std::wcstof(decimal.c_str(), nullptr);
  }
  if (parts.size() > 2) version.build = static_cast<std::int32_t>(std::wcstol(parts[2].c_str(), nullptr, 10));
  return version;
}

bool IsNewerVersion(const AppVersion& offered, const AppVersion& running) {
  return running.number < offered.number || (running.number == offered.number && offered.build > running.build);
}

}  // namespace common::refreshd
