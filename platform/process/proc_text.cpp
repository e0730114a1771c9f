#include "platform/process/proc_text.h"

#include <charconv>

namespace platform::process {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The next white-space separated word of `text`, taken off its front.
std::string_view NextWord(std::string_view& text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && !IsSpace(text[end])) ++end;
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

std::optional<std::uint32_t> ParseWord(std::string_view word) {
  if (word.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The rest of the line that starts with `key` (e.g. "Uid:"), if any.
std::optional<std::string_view> LineValue(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.substr(0, key.size()) == key) return line.substr(key.size());
    pos = end + 1;
  }
  return std::nullopt;
}

bool ParseFour(std::string_view rest, std::uint32_t out[4]) {
  for (int i = 0; i < 4; ++i) {
    auto value = ParseWord(NextWord(rest));
    if (!value) return false;
    out[i] = *value;
  }
  return true;
}

}  // namespace

std::optional<StatusIds> ParseStatusIds(std::string_view text) {
  auto uidLine = LineValue(text, "Uid:");
  auto gidLine = LineValue(text, "Gid:");
  if (!uidLine || !gidLine) return std::nullopt;
  std::uint32_t uids[4];
  std::uint32_t gids[4];
  if (!ParseFour(*uidLine, uids) || !ParseFour(*gidLine, gids)) return std::nullopt;
  StatusIds ids;
  ids.realUid = uids[0];
  ids.effectiveUid = uids[1];
  ids.savedUid = uids[2];
  ids.fileSystemUid = uids[3];
  ids.realGid = gids[0];
  ids.effectiveGid = gids[1];
  if (auto groups = LineValue(text, "Groups:")) {
    std::string_view rest = *groups;
    for (std::string_view word = NextWord(rest); !word.empty(); word = NextWord(rest)) {
      auto value = ParseWord(word);
      if (!value) {
        ids.groups.clear();
        break;
      }
      ids.groups.push_back(*value);
    }
  }
  return ids;
}

std::optional<char> ParseStatusState(std::string_view text) {
  auto line = LineValue(text, "State:");
  if (!line) return std::nullopt;
  const std::string_view word = NextWord(*line);
  if (word.empty()) return std::nullopt;
  return word.front();
}

std::optional<std::uint32_t> ParseStatusTracer(std::string_view text) {
  auto line = LineValue(text, "TracerPid:");
  if (!line) return std::nullopt;
  return ParseWord(NextWord(*line));
}

std::optional<std::uint64_t> ParseStatStartTime(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields 3 to 21 come before it.
  for (int field = 3; field < 22; ++field) {
    if (NextWord(rest).empty()) return std::nullopt;
  }
  const std::string_view word = NextWord(rest);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

std::optional<MapsLine> ParseMapsLine(std::string_view line) {
  std::string_view rest = line;
  MapsLine parsed;
  parsed.range = NextWord(rest);
  const std::string_view perms = NextWord(rest);
  if (parsed.range.find('-') == std::string_view::npos || perms.size() != 4) return std::nullopt;
  parsed.executable = perms[2] == 'x';
  for (int field = 0; field < 3; ++field) {  // offset, device, inode
    if (NextWord(rest).empty()) return std::nullopt;
  }
  parsed.name = Trim(rest);
  return parsed;
}

std::optional<StatFields> ParseStatFields(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::string_view state = NextWord(rest);
  if (state.size() != 1) return std::nullopt;
  NextWord(rest);  // parent pid
  NextWord(rest);  // process group
  auto session = ParseWord(NextWord(rest));
  if (!session) return std::nullopt;
  return StatFields{state.front(), *session};
}

std::string CommandNameFromCmdline(std::string_view cmdline) {
  std::string_view first = cmdline.substr(0, cmdline.find('\0'));
  const std::size_t slash = first.rfind('/');
  if (slash != std::string_view::npos) first.remove_prefix(slash + 1);
  return std::string(first);
}

std::optional<std::uint32_t> ParseDecimal(std::string_view text) { return ParseWord(Trim(text)); }

}  // namespace platform::process
