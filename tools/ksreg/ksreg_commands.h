// ksreg's commands, in the manner of reg.exe:
//   ksreg query  <key> [/v name | /ve] [/s]
//   ksreg add    <key> [/v name | /ve] [/t type] [/s separator] [/d data] [/f]
//   ksreg delete <key> [/v name | /ve | /va] [/f]
//   ksreg export <key> <file> [/y]
// Keys are written "HKLM\Software\Brackwater\Logging" (HKLM, HKCU, HKU or
// their long forms). Options may be written with "/" or "-", in any case.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ksreg {

struct Io {
  std::function<void(const std::wstring&)> out;  // text for standard output
  std::function<void(const std::wstring&)> err;  // text for standard error
  // Asks a yes/no question; true for yes. Commands ask before they overwrite
  // or delete unless /f (or /y for export) is given.
  std::function<bool(const std::wstring&)> confirm;
};

// Runs one command line (without the program name). Returns the exit code:
// 0 on success, 1 on any error or when the user declined.
int Run(const std::vector<std::wstring>& args, const Io& io);

}  // namespace ksreg
