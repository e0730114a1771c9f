// Test double of the reset tool's logger: keeps every line it is given with
// its severity, whatever the threshold, so a test reads what the tool said.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "resettool/file_log.h"

namespace resettool::testing_fake {

class RecordingLog final : public CNvLog {
 public:
  std::vector<std::pair<int, std::string>> lines;

  bool Has(int severity, const std::string& part) const {
    for (const auto& [level, text] : lines) {
      if (level == severity && text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  bool Has(const std::string& part) const {
    for (int level = 1; level <= 5; ++level) {
      if (Has(level, part)) return true;
    }
    return false;
  }
  std::string All() const {
    std::string text;
    for (const auto& [level, line] : lines) text += std::to_string(level) + ": " + line + "\n";
    return text;
  }

  DWORD WriteLine(const char*, const char*, int, int severity, const char* message) override {
    lines.emplace_back(severity, message);
    return 0;
  }
  DWORD Open(const wchar_t*, HMODULE, const wchar_t*) override { return 0; }
  DWORD Close() override { return 0; }
#define KS_RECORDING_METHOD(method, severity)                                   \
  void method(const char* file, const char* op, int line, const char* format, ...) override { \
    char text[kLogMessageBytes];                                                \
    va_list arguments;                                                          \
    va_start(arguments, format);                                                \
    std::vsnprintf(text, sizeof text, format, arguments);                       \
    va_end(arguments);                                                          \
    WriteLine(file, op, line, severity, text);                                  \
  }
  KS_RECORDING_METHOD(LogNormal, 1)
  KS_RECORDING_METHOD(LogWarning, 2)
  KS_RECORDING_METHOD(LogInformation, 3)
  KS_RECORDING_METHOD(LogError, 4)
  KS_RECORDING_METHOD(LogCritical, 5)
#undef KS_RECORDING_METHOD
  BOOL IsSeverityEnabled(int) override { return 1; }
  LONG AddRef() override { return 1; }
  LONG Release() override { return 1; }
};

}  // namespace resettool::testing_fake
