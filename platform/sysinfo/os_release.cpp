#include "platform/sysinfo/os_release.h"

#include <fstream>
#include <sstream>

namespace platform::sysinfo {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string Unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

OsRelease ParseOsRelease(std::string_view text) {
  OsRelease release;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, equals));
    std::string value = Unquote(Trim(line.substr(equals + 1)));
    if (key == "ID") {
      release.id = std::move(value);
    } else if (key == "VERSION_ID") {
      release.versionId = std::move(value);
    } else if (key == "NAME") {
      release.name = std::move(value);
    } else if (key == "PRETTY_NAME") {
      release.prettyName = std::move(value);
    }
  }
  return release;
}

std::optional<OsRelease> ReadOsReleaseFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return ParseOsRelease(text.str());
}

std::optional<OsRelease> ReadOsRelease() {
  if (auto release = ReadOsReleaseFile("/etc/os-release")) return release;
  return ReadOsReleaseFile("/usr/lib/os-release");
}

}  // namespace platform::sysinfo
