// Where the suite keeps its files, sockets and settings.
//
// Every path comes from one root: the real system's "/" normally, or the
// folder that the environment variable KINSHIELD_ROOT names, so that a test
// can run the whole suite inside a scratch folder. Under a root R the layout
// is the same as on the real system with R put in front ("/var/lib" becomes
// "R/var/lib"), except that per-user folders lie under "R/home/<user name>"
// and "R/run/user/<uid>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::folders {

inline constexpr const char* kRootVariable = "KINSHIELD_ROOT";

// The root folder, or an empty path for the real system.
std::filesystem::path Root();
// The same root as text, read without building a path: for callers that keep
// paths made under it and must see when it changes. Valid until the
// environment next changes.
std::string_view RootText();

// Makes this process ignore KINSHIELD_ROOT from now on. Code that runs inside
// a filtered user's own programs calls it (outside test builds), so that the
// user cannot point it at a configuration of their own.
void IgnoreRootVariable();

// An absolute system path moved under the root ("/run/x" -> "R/run/x").
std::filesystem::path UnderRoot(const std::filesystem::path& absolute);

// The common application-data folder ("/var/lib"); the product's data folder
// is "Brackwater" under it.
std::filesystem::path CommonAppData();

// The product's data folder ("<common app data>/Brackwater"): root's, sticky
// and writable by the suite's group, so that every member's client may add
// what the suite shares (logs, program history) while each entry stays its
// owner's.
std::filesystem::path DataFolder();
// The folder of the members' own folders in the data folder ("members",
// root's and writable by root alone), and one member's own folder in it
// ("members/<uid>", that member's and private): the lists and rules that
// member's client keeps. Root makes both; a member's client never makes
// either.
inline constexpr const char* kMembersFolderName = "members";
std::filesystem::path MembersFolder();
std::filesystem::path MemberFolder(std::uint32_t uid);

// The process's folder for temporary files: $TMPDIR or "/tmp" (under a root:
// "R/tmp", created on demand).
std::filesystem::path TempFolder();

// The suite's read-only shared data ("/usr/share/kinshield"): the
// localisation resource modules and other files installed with the programs.
std::filesystem::path ShareFolder();

// The folder of the suite's service sockets ("/run/kinshield"), root-owned.
std::filesystem::path SocketFolder();

// The folder of what root keeps about a user's client program
// (SocketFolder()/client/<uid>): the user's listener pipe and the record of
// the client the suite started. Root's alone (0700): only root makes the
// listener socket, so no program of the user can stand in for the client.
std::filesystem::path UserClientFolder(std::uint32_t uid);

// The folder that holds the machine-wide registry ("/var/lib/kinshield/registry").
std::filesystem::path RegistryFolder();

// The folder of the install's trusted signing roots ("/etc/kinshield/trust"),
// and the file in it that holds them as PEM certificates ("root.pem"). A
// signed library or package is trusted when its signer chains to one of them.
std::filesystem::path TrustFolder();
std::filesystem::path TrustRootFile();

// The home folder of a user ("R/home/<name>" under a root). Empty when the
// user is unknown.
std::filesystem::path UserHome(std::uint32_t uid);

// Per-user folders, each ending in "kinshield":
//   config  ~/.config/kinshield        (the user's registry hive lives here)
//   state   ~/.local/state/kinshield   (logs and files the user's programs keep)
//   runtime /run/user/<uid>/kinshield  (per-user sockets and lock files)
// For the calling user the XDG variables are honoured when no root is set.
std::filesystem::path UserConfigFolder(std::uint32_t uid);
std::filesystem::path UserStateFolder(std::uint32_t uid);
std::filesystem::path UserRuntimeFolder(std::uint32_t uid);

// Creates `folder` (and missing parents) and checks that it is a real folder,
// not a symbolic link, owned by `uid` and not writable by group or others;
// the last component is created with mode 0700. False when any check fails.
bool EnsurePrivateFolder(const std::filesystem::path& folder, std::uint32_t uid);

// The name of a user, or empty text when the uid is unknown.
std::string UserName(std::uint32_t uid);

// The effective uid of this process.
std::uint32_t CurrentUid();

}  // namespace platform::folders
