#include "platform/process/code_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "platform/base/unique_fd.h"
#include "platform/process/proc_text.h"

namespace platform::process {
namespace {

// A process of a large program maps a few thousand ranges; a maps text
// beyond this is not read to its end and counts as unreadable.
constexpr std::size_t kMaxMapsBytes = 16u << 20;

}  // namespace

bool ReadProcFile(int folder, const char* name, std::size_t limit, std::string* content) {
  UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return false;
  content->clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    content->append(buffer, static_cast<std::size_t>(n));
    if (content->size() > limit) return false;
  }
}

CodeFilesFinding JudgeCodeFiles(int procFolder) {
  std::string maps;
  if (!ReadProcFile(procFolder, "maps", kMaxMapsBytes, &maps)) return CodeFilesFinding::kUnreadable;
  std::size_t pos = 0;
  while (pos < maps.size()) {
    std::size_t end = maps.find('\n', pos);
    if (end == std::string::npos) end = maps.size();
    const std::string_view text(maps.data() + pos, end - pos);
    pos = end + 1;
    if (text.empty()) continue;
    const std::optional<MapsLine> line = ParseMapsLine(text);
    if (!line) return CodeFilesFinding::kUnreadable;
    // A user's code that got into anonymous memory another way needs a
    // tracer, which a non-dumpable process does not let in.
    if (!line->executable || line->name.empty() || line->name.front() != '/') continue;
    const std::string entry = "map_files/" + std::string(line->range);
    struct stat st {};
    if (::fstatat(procFolder, entry.c_str(), &st, 0) != 0) return CodeFilesFinding::kUnreadable;
    if (!OnlyRootMayChange(st)) return CodeFilesFinding::kForeign;
  }
  return CodeFilesFinding::kRootOnly;
}

}  // namespace platform::process
