#include "platform/launch/self_start.h"

#include <unistd.h>

#include "platform/filestore/group_folder.h"
#include "platform/launch/user_spawn.h"

extern char** environ;

namespace platform::launch {

bool ProcessHoldsGroup(const std::string& groupName) {
  const std::optional<std::uint32_t> group = filestore::GroupIdByName(groupName);
  if (!group) return false;
  if (::getegid() == static_cast<gid_t>(*group) || ::getgid() == static_cast<gid_t>(*group)) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == static_cast<gid_t>(*group)) return true;
  }
  return false;
}

LaunchResult SpawnDetachedAsSelf(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 const std::vector<int>& descriptors) {
  SpawnRequest request;
  request.program = program;
  request.arguments = arguments;
  request.descriptors = descriptors;
  request.uid = static_cast<std::uint32_t>(::geteuid());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) request.environment.emplace_back(*entry);
  return SpawnDetachedAsUser(request, nullptr);
}

}  // namespace platform::launch
