#include "common/log/debug_line.h"

#include "platform/logfile/local_time.h"
#include "platform/text/codec.h"
#include "platform/text/wformat.h"
#include "platform/thread/current_thread.h"

namespace common::log {

std::string FormatStoredDebugLine(std::wstring_view level, std::wstring_view text) {
  SYSTEMTIME now{};
  platform::GetLocalTime(&now);
  const std::wstring line = platform::text::FormatWN(
      text.size() + level.size() + 200,
      L"%02d/%02d/%04d %02d:%02d:%02d:%03d -- %s: %s PROCESS_ID(%d) THREAD_ID(%d)\n", now.wMonth, now.wDay,
      now.wYear, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, level, text,
      platform::GetCurrentProcessId(), platform::GetCurrentThreadId());
  const std::string utf8 = platform::text::WideToUtf8(line);
  std::string out;
  out.reserve(utf8.size() + 2);
  for (char c : utf8) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace common::log
