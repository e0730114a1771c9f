// The form of the diagnostic log's lines:
//
//   "yyyy/MM/dd hh:mm:ss:ttt p:<process id>:t:<thread id> <level> <text>\r\n"
//
// in local time on the 24-hour clock. "ttt" is the millisecond tick count
// modulo 1000 with leading zeros, not the clock's own milliseconds. The level
// name is five characters, or empty for a level bit without a name. Lines to
// the debugger output have no level name and no blank for it.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace common::log {

// Level bits of the logger's mask.
inline constexpr DWORD kLevelTrace = 1;
inline constexpr DWORD kLevelInfo = 2;
inline constexpr DWORD kLevelWarn = 4;
inline constexpr DWORD kLevelError = 8;

// "TRACE", "INFO ", "WARN ", "ERROR" for exactly one of the bits above;
// empty text for anything else.
const wchar_t* LevelName(DWORD level);

// Where and when a line is written.
struct LineStamp {
  SYSTEMTIME localTime{};
  DWORD tickCount = 0;
  DWORD processId = 0;
  DWORD threadId = 0;
};

// The stamp of a line written now by the calling thread.
LineStamp StampNow();

// "yyyy/MM/dd hh:mm:ss:ttt p:<pid>:t:<tid>".
std::wstring FormatStamp(const LineStamp& stamp);
// The stamp, " ", the level name, " ", the text, "\r\n".
std::wstring FormatLogLine(const LineStamp& stamp, DWORD level, std::wstring_view text);
// The stamp, " ", the text, "\r\n".
std::wstring FormatDebugLine(const LineStamp& stamp, std::wstring_view text);

// What precedes the first line after each opening of the log: an empty line,
// 83 hyphens and an empty line, each ended by "\r\n".
std::wstring SessionSeparator();

}  // namespace common::log
