// The program history: one line per program that used the network, with the
// time it was last reported, in "programs.dat" in the data folder, so that
// the parent can pick programs to block from a list. Lines are UTF-16LE,
// each "description U+00FF path U+00FF time" ended by a line feed, in the
// order programs were first reported.
//
// Every new connection reports its program, on the one thread that answers
// the member's requests, so a report must cost next to nothing: a program
// reported again within kRestampSeconds of its last line writes nothing,
// and any other report appends one line in one write, without a sync. The
// file may thus hold a program more than once; readers take each program
// once, at the place of its first line, with its last line's text and time.
// Now and then (when the lines this process appended outgrow the file as it
// found it) the file is compacted: read, each program kept once, the oldest
// programs beyond kMaxPrograms dropped, and replaced whole (temporary file,
// sync, rename). The data folder is sticky, so only the file's owner may
// replace it; any other member's client writes the kept lines over the
// file's start and cuts it there (the kept lines are never more than the
// file held). A client that dies midway through that leaves the kept lines
// followed by the rest of the old ones: at most the one line where they
// meet is garbled.
//
// The clients of every member share the file through a lock file
// ("programs.dat.lock") that any member can lock and that never waits:
// appends take it shared, the compaction exclusive. A report that finds the
// file being compacted is kept and written with the next one.
//
// A description or path cannot break the file's lines: control characters
// are stored as their visible pictures (U+2400 and on; a line feed becomes
// U+240A) and the field mark U+00FF as U+FFFD, which readers show as they
// are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace client::requests {

class ProgramHistoryFile {
 public:
  using Clock = std::function<std::uint32_t()>;

  // Programs kept by a compaction, the most recently reported.
  static constexpr std::size_t kMaxPrograms = 4096;
  // A report of a program whose last line is younger than this writes
  // nothing.
  static constexpr std::uint32_t kRestampSeconds = 60;
  // A description or path is cut to this many characters.
  static constexpr std::size_t kMaxFieldChars = 1024;
  // The file is read within this bound, and not appended to beyond it.
  static constexpr std::uint64_t kMaxFileBytes = std::uint64_t{16} << 20;

  // `clock` gives the time written for a report; empty: the client clock.
  explicit ProgramHistoryFile(std::filesystem::path file, Clock clock = {});

  // Every program once, in the order first reported, without line ends; a
  // missing or unreadable file gives none. Lines without a head (no U+00FF,
  // or one at the start) and a last line still being written are left out.
  std::vector<std::wstring> ReadLines() const;

  // Records one report: the program (description and path, letter case
  // ignored) gets the current time, its line kept in place. Excluded
  // programs are not recorded. False when the report could not be written
  // now (it is kept and written with the next report).
  bool RecordProgram(const std::wstring& description, const std::wstring& path);

  // The suite's own programs and the system's, which are never recorded:
  // true when the whole path, or its file name, is one of them (letter case
  // ignored).
  static bool IsExcludedProgram(std::wstring_view path);

  // A description or path as it is stored (see above).
  static std::wstring EscapeField(std::wstring_view text);

  static std::wstring GetLineDescription(std::wstring_view line);
  static std::wstring GetLinePath(std::wstring_view line);
  static std::int64_t GetLineTime(std::wstring_view line);

  const std::filesystem::path& Path() const { return m_file; }

 private:
  // The file's programs, each once (see ReadLines). `replaceable` tells
  // whether the file may be replaced by what was read: false when it is
  // there but could not be read.
  std::vector<std::wstring> ReadMerged(bool* replaceable = nullptr) const;
  // Learns the file's programs and times on first use.
  void LoadLocked();
  // Appends the pending lines under the shared lock; false when the lock
  // or the file refused them (they stay pending).
  bool FlushLocked();
  // Rewrites the file with each program once, within kMaxPrograms.
  void CompactLocked();

  std::filesystem::path m_file;
  std::filesystem::path m_lockFile;
  Clock m_clock;

  std::mutex m_lock;
  bool m_loaded = false;
  // Lower-case "description U+00FF path" -> the time of its last line.
  std::unordered_map<std::wstring, std::uint32_t> m_lastWritten;
  // Lines waiting for the file, with their line feeds.
  std::wstring m_pending;
  std::uint64_t m_sizeAtCompaction = 0;
  std::uint64_t m_appended = 0;
};

// The history in the data folder.
std::filesystem::path ProgramHistoryPath();

}  // namespace client::requests
