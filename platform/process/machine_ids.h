// The user a process is as the machine sees it. The ids a process sees are
// those of its user namespace: in a namespace of her own (`unshare -U`) a
// member's program may be uid 0, nobody or any number she chose, while the
// machine still knows it as hers. What is decided by a user (the system's
// accounts left alone, which member a program is, the link to her client)
// takes the machine's uid, read here of the process's own uid map.
//
// A map names the ids of the namespace one level up, and namespaces nest: a
// member who makes a namespace inside one of her own writes the inner map
// against ids she chose herself, so a map proves something only when root
// wrote it. Hence three kinds of namespace:
//   - the machine's own (its map takes the whole range onto itself, which
//     only the initial namespace has, or one root made as wide): every id is
//     the machine's;
//   - one root made: the machine's root is seen as 0 here (the root
//     folder's owner) and the map takes 0 to 0. No member can make one: she
//     may map her own ids alone, at any depth. Its map is taken one level up;
//   - any other (a member's, at any depth): the machine's ids cannot be read.
// An id that a namespace does not map is seen as the kernel's overflow uid,
// so the overflow uid never counts as root.
//
// The maps and the root folder are read through the process's /proc and /;
// a program in a mount namespace of its own (where both may be fakes) need
// not load the filter at all, so nothing here defends against one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::process {

// One line of /proc/<pid>/uid_map: `count` ids from `inner` are the parent
// namespace's from `outer`.
struct IdExtent {
  std::uint32_t inner = 0;
  std::uint32_t outer = 0;
  std::uint32_t count = 0;
};

// The lines of a map as /proc shows it (three numbers a line); nullopt for
// any other text, an empty map among it.
std::optional<std::vector<IdExtent>> ParseIdMap(std::string_view text);

enum class UserNamespaceKind {
  kMachine,     // the machine's own: ids as seen
  kRootMade,    // root made it: ids through its map
  kUnreadable,  // a member's (or its map cannot be read): no id is the machine's
};

// The kind of a namespace whose uid map is `uidMap`, where the root folder
// is seen as owned by `rootFolderOwner` and the kernel's overflow uid is
// `overflowUid`.
UserNamespaceKind JudgeUserNamespace(const std::vector<IdExtent>& uidMap, std::uint32_t rootFolderOwner,
                                     std::uint32_t overflowUid);

// The machine's uid for `seen` in a namespace of `kind` whose map is
// `uidMap`; nullopt in an unreadable namespace or for an id it does not map.
std::optional<std::uint32_t> MachineUidOf(std::uint32_t seen, const std::vector<IdExtent>& uidMap,
                                          UserNamespaceKind kind);

// This process's effective uid as the machine sees it; nullopt when it
// cannot be read (its maps, the root folder or the overflow uid cannot be
// read, or it runs in a member's namespace). Read anew at each call.
std::optional<std::uint32_t> OwnMachineUid();

// Whether this process runs in the machine's own user namespace: its uid
// and gid maps both take the whole range onto itself. False when either
// cannot be read.
bool InMachineUserNamespace();

}  // namespace platform::process
