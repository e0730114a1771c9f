#include "common/loader/module_names.h"
#include "common/text/compare.h"


namespace common::loader {
namespace {

}  // namespace

std::wstring PlatformFileName(std::wstring_view name) {
  const std::size_t slash = name.find_last_of(L"/\\");
  const std::size_t start = slash == std::wstring_view::npos ? 0 : slash + 1;
  const std::wstring_view folder = name.substr(0, start);
  const std::wstring_view file = name.substr(start);
  if (file.size() > 4 && common::text::EndsWithNoCase(file, L".dll")) {
    return std::wstring(folder) + L"lib" + std::wstring(file.substr(0, file.size() - 4)) + L".so";
  }
  if (file.size() > 4 && common::text::EndsWithNoCase(file, L".exe")) {
    return std::wstring(folder) + std::wstring(file.substr(0, file.size() - 4));
  }
  return std::wstring(name);
}

}  // namespace common::loader
