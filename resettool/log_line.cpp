#include "resettool/log_line.h"

#include <cstdio>

namespace resettool {
namespace {

std::string TwoDigits(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, value < 10 ? "0%u" : "%u", value);
  return text;
}

// The last `width` bytes at most of the text, right-aligned in `width`
// columns.
std::string RightAligned(std::string_view text, std::size_t width) {
  if (text.size() > width) text = text.substr(0, width);
  return std::string(width - text.size(), ' ') + std::string(text);
}

}  // namespace

std::string_view SeverityName(int severity) {
  switch (severity) {
    case 1: return "Normal";
    case 2: return "Warning";
    case 3: return "Information";
    case 4: return "Error";
    case 5: return "Critical";
    default: return "";
  }
}

std::string FormatLogLine(const LogLineContext& context, std::string_view message) {
  const SYSTEMTIME& t = context.time;
  unsigned hour = t.wHour % 12;
  if (hour == 0) hour = 12;
  std::string line = TwoDigits(t.wMonth) + "/" + TwoDigits(t.wDay) + "/" + std::to_string(t.wYear) + " " +
                     TwoDigits(hour) + ":" + TwoDigits(t.wMinute) + ":" + TwoDigits(t.wSecond) + " " +
                     (t.wHour >= 12 ? "PM" : "AM");
  line += " -- (" + std::string(SeverityName(context.severity)) + ")";
  if (context.options & kLogModule) {
    line += " ";
    if (!context.moduleName.empty()) line += "[" + RightAligned(context.moduleName, 15) + "]";
  }
  if (context.options & kLogProcessThread) {
    char block[64];
    std::snprintf(block, sizeof block, "[PID:%5u TID:%5u]", context.processId, context.threadId);
    line += " " + std::string(block);
  }
  if (context.options & kLogSourceLine) {
    line += " ";
    std::string_view file = context.sourceFile;
    const std::size_t slash = file.find_last_of("\\/");
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    if (!file.empty()) {
      char number[16];
      std::snprintf(number, sizeof number, "%5d", context.line);
      line += "[" + RightAligned(file, 20) + ":" + number + "]";
    }
  }
  if (context.options & kLogOperation) {
    line += " ";
    if (!context.operation.empty()) line += "[" + RightAligned(context.operation, 40) + "()]";
  }
  line += " ";
  line += message;
  if (message.empty() || message.back() != '\n') line += "\r\n";
  return line;
}

}  // namespace resettool
