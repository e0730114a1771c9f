// The environment a program started in a user's desktop gets: what a login
// would give it, taken from the user's running desktop process (the
// counterpart of building an environment block from the user's token).
//
// The desktop process's environment is the user's own text, so only the
// variables that tie a program to the desktop session are taken from it
// (display, session bus, runtime folder, locale and the like); loader and
// shell variables (LD_PRELOAD, PATH, ...) are not. HOME, USER, LOGNAME and
// SHELL come from the account, PATH is a fixed system one, and a
// KINSHIELD_ROOT of this process is passed on so that the program looks for
// the suite where this process does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::launch {

// The account facts a login would put in the environment.
struct AccountInfo {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

// The account of `uid` from the system's user database; false when there is
// none.
bool LookUpAccount(std::uint32_t uid, AccountInfo* account);
// The account named `name`; false when there is none.
bool LookUpAccountByName(const std::string& name, AccountInfo* account);

// The NAME=value entries of a NUL-separated environment block such as
// /proc/<pid>/environ. Entries without "=" or with an empty name are
// skipped; at most kMaxEnvironmentEntries entries of at most
// kMaxEnvironmentEntryBytes each are read, the rest ignored.
inline constexpr std::size_t kMaxEnvironmentEntries = 4096;
inline constexpr std::size_t kMaxEnvironmentEntryBytes = 32 * 1024;
std::vector<std::pair<std::string, std::string>> ParseEnvironmentBlock(std::string_view block);

// True for the variables that are taken from the desktop process.
bool IsSessionVariable(std::string_view name);

// The environment for a program of `account`, as "NAME=value" texts in a
// fixed order: the session variables of `desktopBlock`, then the account's,
// PATH and this process's KINSHIELD_ROOT.
std::vector<std::string> BuildUserEnvironment(std::string_view desktopBlock, const AccountInfo& account);

// The environment block of a running process (read under the process
// folder's root, platform/process/process_list.h); false when it cannot be
// read.
bool ReadProcessEnvironment(std::uint32_t pid, std::string* block);

}  // namespace platform::launch
