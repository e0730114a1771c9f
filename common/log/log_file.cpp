#include "common/log/log_file.h"

#include <string>

#include "platform/text/codec.h"

namespace common::log {

bool LogFile::Open(const std::filesystem::path& path, bool truncate) { return file_.Open(path, truncate); }

bool LogFile::Write(std::wstring_view text) {
  if (!file_.IsOpen() || text.empty()) return false;
  return file_.Append(platform::text::WideToUtf16Le(text));
}

bool LogFile::WriteLine(std::wstring_view text) {
  std::wstring line;
  line.reserve(text.size() + 2);
  line.append(text).append(L"\r\n");
  return Write(line);
}

bool LogFile::IsLargerThan(ULONGLONG bytes) const {
  std::int64_t size = file_.Size();
  return size >= 0 && static_cast<ULONGLONG>(size) > bytes;
}

ULONGLONG LogFile::Size() const {
  const std::int64_t size = file_.Size();
  return size > 0 ? static_cast<ULONGLONG>(size) : 0;
}

}  // namespace common::log
