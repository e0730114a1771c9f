#include "sockfilter/link/list_file.h"

#include <filesystem>
#include <system_error>

#include "platform/base/read_file.h"
#include "platform/text/codec.h"
#include "sockfilter/core/user_lists.h"

namespace sockfilter {

std::wstring ReadListFile(std::wstring_view path) {
  const std::filesystem::path file(platform::text::WideToUtf8(path));
  const platform::FileRead read =
      platform::ReadRegularFile(file, UserLists::kMaxListFileBytes, platform::Oversize::kRefuse);
  if (!read) return {};
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  std::string bytes = read.bytes;
  if (bytes.size() % 2 != 0) bytes.pop_back();
  return platform::text::Utf16LeToWide(bytes);
}

}  // namespace sockfilter
