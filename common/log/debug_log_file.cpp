#include "common/log/debug_log_file.h"

#include <string>

#include "common/log/debug_line.h"
#include "platform/folders/known_folders.h"
#include "platform/text/wformat.h"

namespace common::log {

DebugLogFile& DebugLogFile::Instance() {
  static DebugLogFile* instance = [] {
    const platform::folders::LogLocation location = DefaultLocation();
    return new DebugLogFile(location.file, location.privateFolder);
  }();
  return *instance;
}

platform::folders::LogLocation DebugLogFile::DefaultLocation() {
  return platform::folders::LogFileLocation("nrvLookwardDEBUG1.log");
}

std::filesystem::path DebugLogFile::DefaultPath() { return DefaultLocation().file; }

DebugLogFile::DebugLogFile(std::filesystem::path file, bool makePrivateFolder)
    : m_path(std::move(file)), m_makePrivateFolder(makePrivateFolder) {
  std::lock_guard guard(m_lock);
  OpenLocked();
}

bool DebugLogFile::OpenLocked() {
  if (m_file.IsOpen()) return true;
  if (m_makePrivateFolder &&
      !platform::folders::EnsurePrivateFolder(m_path.parent_path(), platform::folders::CurrentUid())) {
    return false;
  }
  return m_file.Open(m_path);
}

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
  std::lock_guard guard(m_lock);
  if (!OpenLocked()) return;
  m_file.Append(FormatStoredDebugLine(level, text));
}

}  // namespace common::log
