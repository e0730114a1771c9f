#include "common/log/log_file.h"

#include <string>

#include "platform/text/codec.h"

namespace common::log {

bool LogFile::Open(const std::filesystem::path& path, bool truncate) { return m_file.Open(path, truncate); }

bool LogFile::Write(std::wstring_view text) {
  if (!m_file.IsOpen() || text.empty()) return false;
  return m_file.Append(platform::text::WideToUtf16Le(text));
}

bool LogFile::WriteLine(std::wstring_view text) {
  std::wstring line;
  line.reserve(text.size() + 2);
  line.append(text).append(L"\r\n");
  return Write(line);
}

bool LogFile::IsLargerThan(ULONGLONG bytes) const {
  std::int64_t size = m_file.Size();
  return size >= 0 && static_cast<ULONGLONG>(size) > bytes;
}

ULONGLONG LogFile::Size() const {
  const std::int64_t size = m_file.Size();
  return size > 0 ? static_cast<ULONGLONG>(size) : 0;
}

}  // namespace common::log
