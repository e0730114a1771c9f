// The engine's journal: one line for every call into a plug-in or a point
// product's handler and for every action the engine takes, for tests and
// for the simulator tool to read. Off unless switched on (engine_options.h).
//
// Lines are kept in memory (the newest kMaxMemoryLines) and, when a file is
// named, appended to it as they are written, one write per line, so that a
// test in another process can read them. Line form (tokens separated by one
// blank; values with blanks in double quotes):
//   <event> [key=value ...]
// e.g. "call conn=3 InspectOutbound len=17" or "apply conn=3 dir=out absorb".
// Any thread may write. Note builds its line only while the journal is on,
// so that a journal that is off costs every connection and chunk nothing.
#pragma once

#include <charconv>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/nrvfire/fw_types.h"

namespace platform::nrvfire {

class Journal {
 public:
  static constexpr std::size_t kMaxMemoryLines = 65536;

  // Off.
  Journal() = default;
  // On; with a nonempty `file`, also appended to that file (created 0600
  // when missing; a file that cannot be opened leaves the memory journal).
  explicit Journal(const std::filesystem::path& file);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  bool enabled() const { return m_enabled; }
  void Write(const std::string& line);
  // Writes the line that `parts` make, one after the other: texts, numbers,
  // actions (their names) and directions ("in" or "out"). Nothing is built
  // while the journal is off.
  template <typename... Parts>
  void Note(const Parts&... parts) {
    if (!m_enabled) return;
    std::string line;
    (AppendPart(line, parts), ...);
    Write(line);
  }
  // The lines in memory, oldest first.
  std::vector<std::string> Lines() const;
  void Clear();
  // Called with every line as it is written (under the journal's lock; the
  // observer must not write to the journal).
  void SetObserver(std::function<void(const std::string&)> observer);

 private:
  static void AppendPart(std::string& line, std::string_view text) { line.append(text); }
  static void AppendPart(std::string& line, const char* text) { line.append(text); }
  static void AppendPart(std::string& line, const std::string& text) { line.append(text); }
  static void AppendPart(std::string& line, NrvFire::FW_ACTION action);
  static void AppendPart(std::string& line, NrvFire::FW_DIRECTION direction);
  template <typename Number, typename = std::enable_if_t<std::is_integral_v<Number> && !std::is_same_v<Number, bool> &&
                                                         !std::is_same_v<Number, char>>>
  static void AppendPart(std::string& line, Number number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    line.append(digits, end);
  }

  bool m_enabled = false;
  UniqueFd m_fd;
  mutable std::mutex m_mutex;
  std::deque<std::string> m_lines;
  std::function<void(const std::string&)> m_observer;
};

// A quoted value for a journal line when it holds blanks, quotes or bytes
// outside printable ASCII (escaped as \", \\, \r, \n, \t, \xHH); as it is
// otherwise.
std::string JournalValue(std::string_view text);

// "a.b.c.d:port" for IPv4, "[x:x:...:x]:port" for IPv6 (full form, hex),
// "?:port" for an address of no version.
std::string EndpointText(const NrvFire::FW_ADDRESS& address, std::uint16_t hostOrderPort);

}  // namespace platform::nrvfire
