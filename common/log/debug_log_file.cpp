#include "common/log/debug_log_file.h"

#include <string>

#include "platform/folders/known_folders.h"
#include "platform/logfile/local_time.h"
#include "platform/text/codec.h"
#include "platform/text/wformat.h"
#include "platform/thread/current_thread.h"

namespace common::log {
namespace {

// The file is written as in text mode on Windows: every line feed is stored
// as CR LF, the line's own end and any inside the text alike.
std::string ToStoredLineEnds(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  for (char c : utf8) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

DebugLogFile& DebugLogFile::Instance() {
  static DebugLogFile* instance = new DebugLogFile(DefaultPath());
  return *instance;
}

std::filesystem::path DebugLogFile::DefaultPath() {
  return platform::folders::CommonAppData() / "Brackwater" / "app-support" / "nrvLookwardDEBUG1.log";
}

DebugLogFile::DebugLogFile(std::filesystem::path file) : path_(std::move(file)) { file_.Open(path_); }

void DebugLogFile::Status(std::wstring_view text) { WriteLine(L"Status", text); }

void DebugLogFile::StatusDetail(std::wstring_view text, std::wstring_view detail) {
  std::wstring line;
  line.reserve(text.size() + detail.size() + 4);
  line.append(text).append(L". ").append(detail).append(L". ");
  WriteLine(L"Status", line);
}

void DebugLogFile::Warning(std::wstring_view text) { WriteLine(L"Warning", text); }

void DebugLogFile::Error(std::wstring_view text, DWORD code) {
  WriteLine(L"Error", platform::text::FormatWN(text.size() + 40, L"%s. %08x.", text, code));
}

void DebugLogFile::Fatal(std::wstring_view text) { WriteLine(L"Fatal", text); }

void DebugLogFile::WriteLine(const wchar_t* level, std::wstring_view text) {
  std::lock_guard guard(lock_);
  if (!file_.IsOpen() && !file_.Open(path_)) return;
  SYSTEMTIME now{};
  platform::GetLocalTime(&now);
  std::wstring line = platform::text::FormatWN(
      text.size() + 200, L"%02d/%02d/%04d %02d:%02d:%02d:%03d -- %s: %s PROCESS_ID(%d) THREAD_ID(%d)\n",
      now.wMonth, now.wDay, now.wYear, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, level, text,
      platform::GetCurrentProcessId(), platform::GetCurrentThreadId());
  file_.Append(ToStoredLineEnds(platform::text::WideToUtf8(line)));
}

}  // namespace common::log
