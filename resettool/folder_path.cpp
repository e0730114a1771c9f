#include "resettool/folder_path.h"

#include <filesystem>
#include <system_error>

#include "resettool/deferred_delete.h"

namespace resettool {
namespace {

namespace fs = std::filesystem;

bool IsRealFolder(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

DWORD MakeOne(const std::wstring& path) {
  if (IsRealFolder(path)) return ERROR_SUCCESS;
  const std::size_t slash = path.find_last_of(L'/');
  if (slash != std::wstring::npos && slash > 0 && path.find(L'/') != slash) {
    const DWORD parent = MakeOne(path.substr(0, slash));
    if (parent != ERROR_SUCCESS) return parent;
  }
  if (path.size() <= 3) return ERROR_INVALID_PARAMETER;
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::regular) {
    // The file in the folder's way goes, now or at the next start.
    DeleteByPattern(path, false);
  } else if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::none) {
    return kErrorCannotMake;
  }
  if (fs::create_directory(path, error)) return ERROR_SUCCESS;
  return IsRealFolder(path) ? ERROR_SUCCESS : kErrorCannotMake;
}

}  // namespace

DWORD CreateFolderPath(std::wstring_view path) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  std::wstring absolute(path);
  while (absolute.size() > 1 && absolute.back() == L'/') absolute.pop_back();
  if (IsRealFolder(absolute)) return ERROR_ALREADY_EXISTS;
  if (absolute.front() != L'/') {
    std::error_code error;
    const fs::path current = fs::current_path(error);
    if (error) return kErrorCannotMake;
    absolute = current.wstring() + L"/" + absolute;
  }
  const DWORD result = MakeOne(absolute);
  if (result == ERROR_SUCCESS || result == ERROR_INVALID_PARAMETER) return result;
  return kErrorCannotMake;
}

}  // namespace resettool
