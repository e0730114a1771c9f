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
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform::folders {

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

// Where the calling process writes the log file `fileName`, by the rule above.
// Decided by the process's effective ids and groups when called; a file that
// cannot be written where it is found moves to the user's folder.
LogLocation LogFileLocation(std::string_view fileName);

}  // namespace platform::folders
