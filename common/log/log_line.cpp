#include "common/log/log_line.h"

#include "platform/logfile/local_time.h"
#include "platform/text/wformat.h"
#include "platform/thread/current_thread.h"
#include "platform/thread/tick_count.h"

namespace common::log {

const wchar_t* LevelName(DWORD level) {
  switch (level) {
    case kLevelTrace:
      return L"TRACE";
    case kLevelInfo:
      return L"INFO ";
    case kLevelWarn:
      return L"WARN ";
    case kLevelError:
      return L"ERROR";
    default:
      return L"";
  }
}

LineStamp StampNow() {
  LineStamp stamp;
  platform::GetLocalTime(&stamp.localTime);
  stamp.tickCount = platform::GetTickCount();
  stamp.processId = platform::GetCurrentProcessId();
  stamp.threadId = platform::GetCurrentThreadId();
  return stamp;
}

std::wstring FormatStamp(const LineStamp& stamp) {
  const SYSTEMTIME& t = stamp.localTime;
  return platform::text::FormatWN(80, L"%04u/%02u/%02u %02u:%02u:%02u:%03u p:%u:t:%u", t.wYear, t.wMonth, t.wDay,
                                  t.wHour, t.wMinute, t.wSecond, stamp.tickCount % 1000, stamp.processId,
                                  stamp.threadId);
}

std::wstring FormatLogLine(const LineStamp& stamp, DWORD level, std::wstring_view text) {
  std::wstring line = FormatStamp(stamp);
  line.reserve(line.size() + text.size() + 10);
  line.append(L" ").append(LevelName(level)).append(L" ").append(text).append(L"\r\n");
  return line;
}

std::wstring FormatDebugLine(const LineStamp& stamp, std::wstring_view text) {
  std::wstring line = FormatStamp(stamp);
  line.reserve(line.size() + text.size() + 3);
  line.append(L" ").append(text).append(L"\r\n");
  return line;
}

std::wstring SessionSeparator() { return L"\r\n" + std::wstring(83, L'-') + L"\r\n\r\n"; }

}  // namespace common::log
