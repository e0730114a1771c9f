#include "common/log/debug_log_file.h"

#include <string>

#include "common/log/debug_line.h"
#include "platform/folders/known_folders.h"
#include "platform/text/wformat.h"

namespace common::log {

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
  file_.Append(FormatStoredDebugLine(level, text));
}

}  // namespace common::log
