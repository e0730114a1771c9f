#include "common/log/log_line.h"

#include <gtest/gtest.h>

#include <string>

namespace common::log {
namespace {

LineStamp Stamp(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, DWORD tick, DWORD pid,
                DWORD tid) {
  LineStamp s;
  s.localTime.wYear = year;
  s.localTime.wMonth = month;
  s.localTime.wDay = day;
  s.localTime.wHour = hour;
  s.localTime.wMinute = minute;
  s.localTime.wSecond = second;
  s.localTime.wMilliseconds = 999;  // never shown: the tick count gives the last field
  s.tickCount = tick;
  s.processId = pid;
  s.threadId = tid;
  return s;
}

TEST(LogLineTest, LinesAreFormedByteForByte) {
  struct Case {
    LineStamp stamp;
    DWORD level;
    const wchar_t* text;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {Stamp(2024, 3, 5, 7, 5, 9, 123456, 12, 34), kLevelWarn, L"text",
       L"2024/03/05 07:05:09:456 p:12:t:34 WARN  text\r\n"},
      {Stamp(1999, 12, 31, 23, 59, 59, 7, 1, 2), kLevelTrace, L"x", L"1999/12/31 23:59:59:007 p:1:t:2 TRACE x\r\n"},
      {Stamp(2024, 1, 1, 0, 0, 0, 4294967295u, 4000000, 4000001), kLevelInfo, L"",
       L"2024/01/01 00:00:00:295 p:4000000:t:4000001 INFO  \r\n"},
      {Stamp(2024, 1, 1, 12, 0, 0, 1000, 1, 2), kLevelError, L"a %s b",
       L"2024/01/01 12:00:00:000 p:1:t:2 ERROR a %s b\r\n"},
      // Bits without a name, alone or together, leave the name empty between its blanks.
      {Stamp(2024, 1, 1, 12, 0, 0, 0, 1, 2), 16, L"x", L"2024/01/01 12:00:00:000 p:1:t:2  x\r\n"},
      {Stamp(2024, 1, 1, 12, 0, 0, 0, 1, 2), kLevelTrace | kLevelInfo, L"x",
       L"2024/01/01 12:00:00:000 p:1:t:2  x\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(c.stamp, c.level, c.text), c.expected);
  }
  EXPECT_EQ(FormatDebugLine(Stamp(2024, 3, 5, 17, 5, 9, 42, 12, 34), L"hello"),
            L"2024/03/05 17:05:09:042 p:12:t:34 hello\r\n");
}

TEST(LogLineTest, SeparatorIsAnEmptyLineHyphensAndAnEmptyLine) {
  EXPECT_EQ(SessionSeparator(), L"\r\n" + std::wstring(83, L'-') + L"\r\n\r\n");
}

}  // namespace
}  // namespace common::log
