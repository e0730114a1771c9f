#include "platform/process/machine_ids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/process/code_files.h"
#include "platform/process/proc_text.h"

namespace platform::process {
namespace {

// A map has at most 340 lines of 33 bytes.
constexpr std::size_t kMaxMapBytes = 16 * 1024;

bool IsWholeRangeOntoItself(const std::vector<IdExtent>& map) {
  return map.size() == 1 && map[0].inner == 0 && map[0].outer == 0 &&
         map[0].count == std::numeric_limits<std::uint32_t>::max();
}

std::optional<std::vector<IdExtent>> ReadOwnMap(int self, const char* name) {
  std::string text;
  if (!ReadProcFile(self, name, kMaxMapBytes, &text)) return std::nullopt;
  return ParseIdMap(text);
}

}  // namespace

std::optional<std::vector<IdExtent>> ParseIdMap(std::string_view text) {
  std::vector<IdExtent> map;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::uint32_t numbers[3] = {};
    std::size_t at = 0;
    for (std::uint32_t& number : numbers) {
      while (at < line.size() && line[at] == ' ') ++at;
      const std::size_t start = at;
      while (at < line.size() && line[at] != ' ') ++at;
      const std::optional<std::uint32_t> value = ParseDecimal(line.substr(start, at - start));
      if (start == at || !value) return std::nullopt;
      number = *value;
    }
    if (line.find_first_not_of(' ', at) != std::string_view::npos || numbers[2] == 0) return std::nullopt;
    map.push_back(IdExtent{numbers[0], numbers[1], numbers[2]});
  }
  if (map.empty()) return std::nullopt;
  return map;
}

UserNamespaceKind JudgeUserNamespace(const std::vector<IdExtent>& uidMap, std::uint32_t rootFolderOwner,
                                     std::uint32_t overflowUid) {
  if (IsWholeRangeOntoItself(uidMap)) return UserNamespaceKind::kMachine;
  // The machine's root is seen as 0 only where root mapped it so; an id
  // that is not mapped is seen as the overflow uid, which must not be 0.
  if (rootFolderOwner != 0 || overflowUid == 0) return UserNamespaceKind::kUnreadable;
  const std::optional<std::uint32_t> root = MachineUidOf(0, uidMap, UserNamespaceKind::kRootMade);
  return root == 0u ? UserNamespaceKind::kRootMade : UserNamespaceKind::kUnreadable;
}

std::optional<std::uint32_t> MachineUidOf(std::uint32_t seen, const std::vector<IdExtent>& uidMap,
                                          UserNamespaceKind kind) {
  switch (kind) {
    case UserNamespaceKind::kMachine:
      return seen;
    case UserNamespaceKind::kUnreadable:
      return std::nullopt;
    case UserNamespaceKind::kRootMade:
      break;
  }
  for (const IdExtent& extent : uidMap) {
    if (seen >= extent.inner && seen - extent.inner < extent.count) return extent.outer + (seen - extent.inner);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> OwnMachineUid() {
  UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self) return std::nullopt;
  const std::optional<std::vector<IdExtent>> map = ReadOwnMap(self.Get(), "uid_map");
  if (!map) return std::nullopt;
  const std::uint32_t seen = static_cast<std::uint32_t>(::geteuid());
  if (IsWholeRangeOntoItself(*map)) return seen;
  struct stat root {};
  std::string overflow;
  UniqueFd kernel(::open("/proc/sys/kernel", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (::stat("/", &root) != 0 || !kernel || !ReadProcFile(kernel.Get(), "overflowuid", 64, &overflow)) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> overflowUid = ParseDecimal(overflow);
  if (!overflowUid) return std::nullopt;
  return MachineUidOf(seen, *map, JudgeUserNamespace(*map, static_cast<std::uint32_t>(root.st_uid), *overflowUid));
}

bool InMachineUserNamespace() {
  UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self) return false;
  const std::optional<std::vector<IdExtent>> uids = ReadOwnMap(self.Get(), "uid_map");
  const std::optional<std::vector<IdExtent>> gids = ReadOwnMap(self.Get(), "gid_map");
  return uids && gids && IsWholeRangeOntoItself(*uids) && IsWholeRangeOntoItself(*gids);
}

}  // namespace platform::process
