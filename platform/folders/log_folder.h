// Where a program of the suite writes its log files.
//
// The shared place is the data folder's "app-support"
// ("<common app data>/Brackwater/app-support"). Programs running as root
// write their logs there. Any other program (a user's client, the core
// client library inside it, the configuration tool) writes its logs to
// "app-support" in the user's own state folder, which the writer makes
// private (EnsurePrivateFolder) before it opens the file: what a member's
// client logs (her pages and its decisions) is hers, never in a folder
// another member's client reads.
//
// The shared folder belongs to the suite's group (platform/filestore/
// group_folder.h): root owns it, the group's programs add the usage logs'
// records, nobody else enters. No member is in the group: the core gives it to the client it
// starts for her (core/service/client/client_start.h) and to nothing else
// of hers. The daily usage logs in it are root's and the group's, one file
// a day for every member's records, made by the core before the day's
// first record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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

// The daily usage log's name for a date: `day` 1 to 31, `month` counted from
// 0, `year` as years since 1900 (13 December 2026 is "bkw-13-11-0126.log").
std::string UsageLogFileName(int day, int month, int year);

// Root's part, at the core's start and at each local midnight: the shared
// folder made when the data folder exists, or put right, as the suite
// group's folder; the usage logs already in it made root's and the group's
// (0660), whichever client made them; the log of the local day of `now`
// (seconds since 1970) made so. The suite's other logs there stay their
// writers' own. False when there is no such folder or day's log afterwards.
bool PrepareSharedLogFolder(std::int64_t now);

// Where the calling process writes the log file `fileName`, by the rule above
// (its effective uid when called).
LogLocation LogFileLocation(std::string_view fileName);

}  // namespace platform::folders
