// Diagnostic text for whoever watches the program, the way Windows programs
// hand text to an attached debugger. Nothing here fails or blocks for long.
//
// Where the text goes:
//   - while a DebugOutputCapture is alive in the process, to the newest one
//     and nowhere else (a test, or a tool that shows the text itself);
//   - otherwise, when the environment variable KS_DEBUG_OUTPUT is set to
//     anything but "" or "0", to standard error as one line
//     "[debug] <program>[<pid>]: <text>";
//   - otherwise to syslog at LOG_DEBUG, as the journal keeps it for
//     `journalctl -p debug`.
// One trailing line feed of the text is dropped on the last two roads, since
// each text is written as a line of its own.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::debug {
inline constexpr const char* kDebugOutputVariable = "KS_DEBUG_OUTPUT";
}  // namespace platform::debug

// A null text counts as empty.
void OutputDebugStringW(const wchar_t* text);
// The narrow text is "ANSI" (Windows-1252).
void OutputDebugStringA(const char* text);

namespace platform::debug {

// Collects every debug text of the process while it lives. Captures nest:
// the newest one gets the text, and the one before it is restored when it
// ends. Create and destroy captures in last-in, first-out order.
class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  // The texts received so far, each exactly as given.
  std::vector<std::wstring> Texts() const;

  // Called by the debug output functions.
  void Add(std::wstring_view text);

 private:
  mutable std::mutex m_mutex;
  std::vector<std::wstring> m_texts;
  DebugOutputCapture* m_previous;
};

}  // namespace platform::debug
