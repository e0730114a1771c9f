// The update service's reader of the version a package declares in its
// first bytes, and the rule that keeps an older package from running.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/package_version.h"

using namespace updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const std::wstring version = DeclaredPackageVersion(head);
  if (version.size() > kMaxVersionChars) std::abort();
  for (const wchar_t c : version) {
    if ((c < L'0' || c > L'9') && c != L'.') std::abort();
  }
  if (!version.empty() && head.substr(0, kPackageVersionWindow).find(kPackageVersionMark) == std::string_view::npos) {
    std::abort();
  }
  // A declared version never counts as older than itself, and a package
  // without one is never taken.
  if (!version.empty() && JudgePackageVersion(version, version) != VersionVerdict::Accepted) std::abort();
  if (JudgePackageVersion(L"", version) != VersionVerdict::NotDeclared) std::abort();
  return 0;
}
