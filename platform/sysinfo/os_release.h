// The distribution's own description of itself, from the os-release file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::sysinfo {

struct OsRelease {
  std::string id;          // "debian"
  std::string versionId;   // "12"
  std::string name;        // "Debian GNU/Linux"
  std::string prettyName;  // "Debian GNU/Linux 12 (bookworm)"
};

// Reads KEY=value lines; values may be in double or single quotes, and in
// double quotes a backslash keeps the next character. Comments, unknown keys
// and malformed lines are skipped.
OsRelease ParseOsRelease(std::string_view text);

// /etc/os-release, else /usr/lib/os-release; nothing when neither can be read.
std::optional<OsRelease> ReadOsRelease();
std::optional<OsRelease> ReadOsReleaseFile(const std::filesystem::path& file);

}  // namespace platform::sysinfo
