// The program history: one line per program that used the network, with the
// time it was last reported, in "programs.dat" in the data folder, so that
// the parent can pick programs to block from a list. Lines are UTF-16LE,
// each "description U+00FF path U+00FF time" ended by a line feed, in the
// order programs were first reported.
//
// The clients of several users and the history viewer share the file, so a
// report rewrites it under a lock file ("programs.dat.lock") and replaces it
// whole (temporary file, rename): a reader sees the old lines or the new
// ones, and two reports never lose each other's line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace client::requests {

class ProgramHistoryFile {
 public:
  using Clock = std::function<std::uint32_t()>;

  // `clock` gives the time written for a report; empty: the client clock.
  explicit ProgramHistoryFile(std::filesystem::path file, Clock clock = {});

  // Every line without its line end, in file order; a missing or unreadable
  // file gives none.
  std::vector<std::wstring> ReadLines() const;

  // Records one report: the first line whose text before its last U+00FF is
  // "description U+00FF path" (letter case ignored) gets the current time in
  // place; otherwise a new line is appended. Lines without a head (no
  // U+00FF, or one at the start) are dropped. Excluded programs are not
  // recorded. False when the file could not be replaced.
  bool RecordProgram(const std::wstring& description, const std::wstring& path);

  // The suite's own programs and the system's, which are never recorded:
  // true when the whole path, or its file name, is one of them (letter case
  // ignored).
  static bool IsExcludedProgram(std::wstring_view path);

  static std::wstring GetLineDescription(std::wstring_view line);
  static std::wstring GetLinePath(std::wstring_view line);
  static std::int64_t GetLineTime(std::wstring_view line);

  const std::filesystem::path& Path() const { return m_file; }

 private:
  std::filesystem::path m_file;
  Clock m_clock;
};

// The history in the data folder.
std::filesystem::path ProgramHistoryPath();

}  // namespace client::requests
