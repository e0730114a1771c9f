// One line of the reset tool's log: "MM/DD/YYYY hh:mm:ss AM -- (Severity)"
// followed by the blocks the options ask for and the message, ended with
// CR LF unless the message already ends with a line feed.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace resettool {

// Options bits.
inline constexpr DWORD kLogToDebugger = 1;
inline constexpr DWORD kLogProcessThread = 4;
inline constexpr DWORD kLogSourceLine = 8;
inline constexpr DWORD kLogModule = 16;
inline constexpr DWORD kLogOperation = 32;

// "Normal", "Warning", "Information", "Error", "Critical" for 1 to 5; empty
// for any other number.
std::string_view SeverityName(int severity);

struct LogLineContext {
  SYSTEMTIME time{};
  int severity = 0;
  DWORD options = 0;
  DWORD processId = 0;
  DWORD threadId = 0;
  std::string_view moduleName;  // file name with extension
  std::string_view sourceFile;
  std::string_view operation;
  int line = 0;
};

// The narrow line.
std::string FormatLogLine(const LogLineContext& context, std::string_view message);

}  // namespace resettool
