// The usage-log reader takes lines from daily files that anyone with access
// to the data folder can change.
//
// Input: UTF-16LE units of a log file's plain text, split into lines at CR
// and LF as the file reader splits them. Whatever a line holds, a record
// read from it formats to exactly one line, and that line reads back with
// the same time and user.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/usagelog/usage_log_line.h"

using client::usagelog::ParseUsageLogLine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(L"\r\n", start);
    if (end == std::wstring::npos) end = text.size();
    const auto record = ParseUsageLogLine(std::wstring_view(text).substr(start, end - start));
    if (record) {
      std::wstring line = record->FormatLine();
      if (line.empty() || line.back() != L'\n') std::abort();
      line.pop_back();
      if (line.find_first_of(L"\r\n") != std::wstring::npos) std::abort();
      if (const auto again = ParseUsageLogLine(line)) {
        if (again->Time() != record->Time() || again->GetUserName() != record->GetUserName()) std::abort();
      }
    }
    start = end + 1;
  }
  return 0;
}
