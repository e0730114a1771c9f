#include "updater/package_version.h"

#include <fstream>
#include <vector>

#include "common/refreshd/app_version.h"
#include "common/refreshd/refreshd_names.h"
#include "platform/registry/reg_key.h"

namespace updater {

std::wstring DeclaredPackageVersion(std::string_view head) {
  head = head.substr(0, kPackageVersionWindow);
  const std::size_t mark = head.find(kPackageVersionMark);
  if (mark == std::string_view::npos) return {};
  std::wstring version;
  for (std::size_t at = mark + kPackageVersionMark.size(); at < head.size(); ++at) {
    const char c = head[at];
    if ((c < '0' || c > '9') && c != '.') break;
    if (version.size() == kMaxVersionChars) return {};
    version += static_cast<wchar_t>(c);
  }
  if (version.empty() || version.front() == L'.') return {};
  return version;
}

std::wstring ReadPackageVersion(const std::filesystem::path& package) {
  std::ifstream in(package, std::ios::binary);
  std::vector<char> head(kPackageVersionWindow);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return DeclaredPackageVersion(std::string_view(head.data(), static_cast<std::size_t>(in.gcount())));
}

std::wstring InstalledAppVersion() {
  platform::registry::RegKey key;
  std::wstring value;
  if (key.Open(HKEY_LOCAL_MACHINE, common::refreshd::kVersionKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY) != ERROR_SUCCESS ||
      key.QueryString(common::refreshd::kAppVerValue, value) != ERROR_SUCCESS) {
    return {};
  }
  value.resize(std::wstring_view(value.c_str()).size());
  return value;
}

VersionVerdict JudgePackageVersion(std::wstring_view declared, std::wstring_view installed) {
  if (declared.empty()) return VersionVerdict::NotDeclared;
  if (installed.empty()) return VersionVerdict::Accepted;
  const auto package = common::refreshd::ParseAppVersion(declared);
  const auto running = common::refreshd::ParseAppVersion(installed);
  return common::refreshd::IsNewerVersion(running, package) ? VersionVerdict::Older : VersionVerdict::Accepted;
}

}  // namespace updater
