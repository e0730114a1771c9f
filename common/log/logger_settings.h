// What the diagnostic logger reads from its Logging key,
// HKLM "Software\Brackwater\Logging\<log name>":
//   "LogLevel"  DWORD  the level mask; 0 or missing keeps errors only (8)
//   "Console"   DWORD  nonzero also sends lines to the debugger output
// Everything missing, unreadable or malformed falls back to the default, so a
// re-read after a value or the key has gone restores the defaults.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/registry/winreg.h"

namespace common::log {

inline constexpr DWORD kDefaultLevelMask = 8;

struct LoggerSettings {
  DWORD levelMask = kDefaultLevelMask;
  bool console = false;
};

// "Software\Brackwater\Logging\<name>".
std::wstring LoggingKeyPath(std::wstring_view name);

// The settings of the log called `name`. A value counts only as a REG_DWORD
// or REG_BINARY of exactly four bytes; any other type or size is taken as
// missing, since its bytes would mean nothing as a number.
LoggerSettings ReadLoggerSettings(std::wstring_view name);

}  // namespace common::log
