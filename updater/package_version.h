// The version an update package declares, and whether it may be installed
// over the installed one.
//
// The suite's installers carry, within their first 4096 bytes (so within
// the bytes their signature covers), the mark "BrackwaterPackageVersion="
// followed at once by their version text ("2.7.0.800"): a comment line of
// a script installer, or a note of a program. The first mark counts; its
// version is the run of digits and dots after it, beginning with a digit.
//
// A package is installed only when it declares its version and is not
// older than the installed one ("AppVer" under HKLM
// "Software\Brackwater\Version"), by the rule the client uses for offers
// (common/refreshd/app_version.h): the same version again is allowed, an
// older one never is. Without an installed version any declared one goes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace updater {

inline constexpr std::string_view kPackageVersionMark = "BrackwaterPackageVersion=";
inline constexpr std::size_t kPackageVersionWindow = 4096;
inline constexpr std::size_t kMaxVersionChars = 32;

// The version declared in `head` (the package's first bytes); empty when
// none is.
std::wstring DeclaredPackageVersion(std::string_view head);
// The same read from the package file; empty when it cannot be read.
std::wstring ReadPackageVersion(const std::filesystem::path& package);

// The installed version text; empty when none is recorded.
std::wstring InstalledAppVersion();

enum class VersionVerdict { Accepted, NotDeclared, Older };
VersionVerdict JudgePackageVersion(std::wstring_view declared, std::wstring_view installed);

}  // namespace updater
