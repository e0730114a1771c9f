// Readers of the small text files that the kernel keeps for each process
// under /proc, and of the pid files the suite writes. Parts of these texts
// are chosen by the process itself (its name, its arguments), so every reader
// takes any bytes and answers nullopt or empty text for what it cannot use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

// The ids in the text of /proc/<pid>/status: the "Uid:" and "Gid:" lines
// (real, effective, saved, file-system) and the "Groups:" line.
struct StatusIds {
  std::uint32_t realUid = 0;
  std::uint32_t effectiveUid = 0;
  std::uint32_t savedUid = 0;
  std::uint32_t fileSystemUid = 0;
  std::uint32_t realGid = 0;
  std::uint32_t effectiveGid = 0;
  std::vector<std::uint32_t> groups;
};
// nullopt when the "Uid:" or "Gid:" line is missing or does not hold four
// numbers; a missing or unreadable "Groups:" line leaves the groups empty.
std::optional<StatusIds> ParseStatusIds(std::string_view text);

// The state letter of the "State:" line in the text of /proc/<pid>/status
// ('Z' for a zombie); nullopt when the line is missing or empty.
std::optional<char> ParseStatusState(std::string_view text);

// The pid of the process that traces this one (the "TracerPid:" line of
// /proc/<pid>/status; 0: none); nullopt when the line is missing or not a
// number.
std::optional<std::uint32_t> ParseStatusTracer(std::string_view text);

// When the process started (the 22nd field of /proc/<pid>/stat, clock ticks
// after boot); nullopt when the text does not hold it.
std::optional<std::uint64_t> ParseStatStartTime(std::string_view text);

// One line of /proc/<pid>/maps: the address range as its map_files entry
// names it ("<start>-<end>"), whether the pages may be run, and what is
// mapped there: a path (from its first "/", " (deleted)" kept), a kernel name
// in brackets, or nothing for anonymous memory.
struct MapsLine {
  std::string_view range;
  bool executable = false;
  std::string_view name;
};
std::optional<MapsLine> ParseMapsLine(std::string_view line);

// The fields of /proc/<pid>/stat the suite uses: the state letter (3rd
// field) and the Unix session id (6th field). The name in the 2nd field may
// hold spaces and parentheses; it ends at the last ')'.
struct StatFields {
  char state = '?';
  std::uint32_t session = 0;
};
std::optional<StatFields> ParseStatFields(std::string_view text);

// The last path component of the first argument in the NUL-separated text of
// /proc/<pid>/cmdline; empty when there is none.
std::string CommandNameFromCmdline(std::string_view cmdline);

// A decimal number of 32 bits with optional white space around it (a pid
// file's, /proc/<pid>/sessionid's); nullopt for anything else.
std::optional<std::uint32_t> ParseDecimal(std::string_view text);

}  // namespace platform::process
