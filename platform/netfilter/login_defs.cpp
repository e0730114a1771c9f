#include "platform/netfilter/login_defs.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace platform::netfilter {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A whole token as strtoul with base 0 would read it, within 32 bits.
std::optional<std::uint32_t> ParseNumber(std::string_view token) {
  unsigned base = 10;
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    base = 16;
    token.remove_prefix(2);
  } else if (token.size() > 1 && token[0] == '0') {
    base = 8;
    token.remove_prefix(1);
  }
  if (token.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : token) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

UidRange ParseLoginDefsUidRange(std::string_view text) {
  std::optional<std::uint32_t> min;
  std::optional<std::uint32_t> max;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t name_end = 0;
    while (name_end < line.size() && !IsBlank(line[name_end])) ++name_end;
    const std::string_view name = line.substr(0, name_end);
    std::string_view value = line.substr(name_end);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    std::size_t value_end = 0;
    while (value_end < value.size() && !IsBlank(value[value_end])) ++value_end;
    value = value.substr(0, value_end);

    // The shadow tools take the first definition of a name.
    if (name == "UID_MIN" && !min) {
      min = ParseNumber(value);
      if (!min) min = 0;  // seen but unusable: later lines do not count either
    } else if (name == "UID_MAX" && !max) {
      max = ParseNumber(value);
      if (!max) max = 0;
    }
  }

  UidRange range;
  if (min && *min != 0) range.min = *min;
  if (max && *max != 0) range.max = *max;
  if (range.max < range.min) range = UidRange{};
  return range;
}

UidRange ReadLoginDefsUidRange(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return UidRange{};
  std::ostringstream content;
  content << in.rdbuf();
  return ParseLoginDefsUidRange(content.str());
}

}  // namespace platform::netfilter
