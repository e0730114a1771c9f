// Where a program of the suite writes its log files.
//
// The shared place is the data folder's "app-support"
// ("<common app data>/Brackwater/app-support"). Programs running as root
// always write there. Any other program (a user's client, the core client
// library inside it, the configuration tool) writes there only when it may:
// the folder lets this process add files (the install makes it writable for
// the suite's group) and the named file, when it is there already, can be
// appended to by this process. Otherwise the file goes to "app-support" in
// the user's own state folder, which the writer makes private
// (EnsurePrivateFolder) before it opens the file.
//
// The shared folder belongs to the suite's group (platform/filestore/
// group_folder.h): root owns it, the group's programs (every member's
// client) add files, nobody else enters. The daily usage logs in it are the
// group's, one file a day for every member's records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform::folders {

// The group of the suite's programs: they share the data folder and the
// shared log folder.
inline constexpr const char* kSuiteGroup = "kinshield";

struct LogLocation {
  std::filesystem::path file;
  // True for the user's own folder: make it with EnsurePrivateFolder for
  // `uid` before opening the file. False for the shared folder, which the
  // install makes.
  bool privateFolder = false;
  std::uint32_t uid = 0;
};

// "<common app data>/Brackwater/app-support".
std::filesystem::path SharedLogFolder();

// "<state>/app-support" in the state folder of `uid`.
std::filesystem::path UserLogFolder(std::uint32_t uid);

// The daily usage logs' names, "bkw-DD-MM-YYYY.log", any character standing
// for each of D, M and Y.
bool IsUsageLogFileName(std::string_view name);

// Root's part, at the core's start: the shared folder made when the data
// folder exists, or put right, as the suite group's folder; the usage logs
// already in it given to the group (0660). The suite's other logs there
// stay their writers' own. False when there is no such folder afterwards.
bool PrepareSharedLogFolder();

// Where the calling process writes the log file `fileName`, by the rule above.
// Decided by the process's effective ids and groups when called; a file that
// cannot be written where it is found moves to the user's folder.
LogLocation LogFileLocation(std::string_view fileName);

}  // namespace platform::folders
