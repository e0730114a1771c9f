#include "common/loader/module_names.h"

#include <cwctype>

namespace common::loader {
namespace {

bool EndsWithNoCase(std::wstring_view text, std::wstring_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(text[i])) != static_cast<wint_t>(suffix[i])) return false;
  }
  return true;
}

}  // namespace

std::wstring PlatformFileName(std::wstring_view name) {
  const std::size_t slash = name.find_last_of(L"/\\");
  const std::size_t start = slash == std::wstring_view::npos ? 0 : slash + 1;
  const std::wstring_view folder = name.substr(0, start);
  const std::wstring_view file = name.substr(start);
  if (file.size() > 4 && EndsWithNoCase(file, L".dll")) {
    return std::wstring(folder) + L"lib" + std::wstring(file.substr(0, file.size() - 4)) + L".so";
  }
  if (file.size() > 4 && EndsWithNoCase(file, L".exe")) {
    return std::wstring(folder) + std::wstring(file.substr(0, file.size() - 4));
  }
  return std::wstring(name);
}

}  // namespace common::loader
