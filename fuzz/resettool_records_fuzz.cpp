// The reset tool's readers of stored bytes that others may have changed: the
// protected registry record, the profile-struct text and the profile file's
// lines ("log.ini").
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "resettool/profile_file.h"
#include "resettool/secure_record.h"
#include "resettool/stream_cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  DWORD type = 0;
  std::vector<std::uint8_t> value;
  resettool::OpenSecureRecord(bytes, resettool::kRegistryKey, &type, &value);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t length : {std::size_t{4}, std::size_t{36}, size / 2}) resettool::ParseStructText(text, length);

  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  int sectionEnd = 0;
  resettool::FindProfileKey(lines, "Config", "_MaxSize", &sectionEnd);
  resettool::FindProfileKey(lines, "config", "LastLogIdx", nullptr);
  return 0;
}
