// The update request's work: run the package the client recorded, as root,
// once it is proven to be the suite's own and not older than what is
// installed.
//
// The package named by UpdateFile (HKLM "Software\Brackwater\Updates") and
// its detached signature "<package>.sig" are opened with the requesting
// user's rights (so the path reaches nothing that user could not read) and
// copied into a fresh run folder of the service's own staging folder
// (update_staging.h); every check is made on that root-owned copy and that
// copy is what runs, so nothing can change between check and run. The
// copy's MD5 must equal UpdateFileMD5 (case ignored), its signature must
// chain to the install's trusted roots, and the version it declares must
// not be older than the installed one (package_version.h). Nor may it be
// the package the service started last: one offer reaches every member's
// client and each may hand it over, but it runs once (one whose run could
// not start, or whose installer failed, may be tried again). A package that
// fails a check is logged and nothing runs; the service never deletes or
// changes the package or anything else outside its staging folder (the
// client owns its download). A package that passes runs as its file name
// followed by "/s" and "/qu", and InstallationSuccess is set to 1 when it
// ends within the wait, whatever its exit code. Where systemd runs the
// machine the package runs as a transient unit of its own,
// "kinshield-update-<run>.service", its output in the journal under that
// name (platform/launch/transient_unit.h); else from this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace updater {

// Paths of 260 characters or more are not taken.
inline constexpr std::size_t kMaxPackagePathChars = 260;
inline constexpr std::chrono::milliseconds kInstallerWait{600000};
// The installer's transient unit: this, the run folder's own part, ".service".
inline constexpr const char* kInstallerUnitPrefix = "kinshield-update-";

enum class UpdateOutcome {
  NoPackage,         // UpdateFile missing or empty
  PathTooLong,
  Missing,           // not there, not a regular file, or not readable by the requester
  ChecksumMismatch,
  BadSignature,
  NoVersion,         // signed, but declares no version
  Older,             // signed, but older than the installed version
  NotStarted,        // the copy could not be made or run
  AlreadyStarted,    // the very package was started already (every member's client may hand it over)
  Interrupted,       // left running: the wait ran out or the service stops
  Installed,         // ended within the wait; InstallationSuccess set
};

const wchar_t* UpdateOutcomeName(UpdateOutcome outcome);

struct UpdateRunOptions {
  std::filesystem::path stagingFolder;  // root's alone; a fresh folder is made in it per run
  std::filesystem::path trustRootFile;  // the PEM roots a package must chain to
  std::chrono::milliseconds wait = kInstallerWait;
  int stopFd = -1;                      // readable: stop waiting for the installer
  std::function<void(std::wstring_view line)> log;
};

// The requester's identity for opening the package.
struct UpdateRequester {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

UpdateOutcome RunUpdatePackage(const UpdateRequester& requester, const UpdateRunOptions& options);

// The command line's program name: the part of the path after its last
// "\" or "/" (the whole path when it has neither).
std::wstring PackageFileName(std::wstring_view path);

}  // namespace updater
