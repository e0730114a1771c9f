#include "platform/launch/view_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/folders/known_folders.h"
#include "platform/launch/desktop_launch.h"
#include "platform/launch/file_identity.h"
#include "platform/launch/session_environment.h"
#include "platform/process/process_credentials.h"

namespace platform::launch {
namespace {

// The largest X authority file copied: a few cookies take some hundred bytes.
constexpr std::size_t kMaxAuthorityBytes = 64 * 1024;

// What a view as the view account takes of the member's session.
bool IsViewSessionVariable(std::string_view name) {
  return name == "DISPLAY" || name == "LANG" || name == "LANGUAGE" || name == "TZ" ||
         (name.size() > 3 && name.substr(0, 3) == "LC_");
}

// The folder `name` in `parent`, made when missing, a folder of `uid` and
// `gid` with `mode` whatever it was: reached and changed through its own
// descriptor, never through a link.
UniqueFd OwnedFolderAt(int parent, const char* name, uid_t uid, gid_t gid, mode_t mode) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return {};
  UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder || ::fchown(folder.Get(), uid, gid) != 0 || ::fchmod(folder.Get(), mode) != 0) return {};
  return folder;
}

// The bytes of the member's X authority file, read with her rights: the
// path is hers to name. Empty when there is none or it is no plain file.
std::string ReadMemberAuthority(const AccountInfo& member, const std::string& path) {
  std::string bytes;
  if (path.empty() || path.front() != '/') return bytes;
  RunWithFileIdentity(member.uid, member.gid, [&] {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxAuthorityBytes) {
      return;
    }
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
      if (bytes.size() > kMaxAuthorityBytes) {
        bytes.clear();
        break;
      }
    }
  });
  return bytes;
}

// Writes `bytes` as the file `name` of `folder`, root's and readable by the
// group `gid` alone, replacing what was there in one step.
bool WriteGroupReadable(int folder, const char* name, const std::string& bytes, gid_t gid) {
  const std::string temp = std::string(name) + ".new";
  ::unlinkat(folder, temp.c_str(), 0);
  UniqueFd file(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return false;
  bool written = ::fchown(file.Get(), 0, gid) == 0 && ::fchmod(file.Get(), 0640) == 0;
  for (std::size_t at = 0; written && at < bytes.size();) {
    const ssize_t put = ::write(file.Get(), bytes.data() + at, bytes.size() - at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) written = false;
    else at += static_cast<std::size_t>(put);
  }
  file.Reset();
  if (!written || ::renameat(folder, temp.c_str(), folder, name) != 0) {
    ::unlinkat(folder, temp.c_str(), 0);
    return false;
  }
  return true;
}

LaunchResult StartAsViewAccount(std::uint32_t uid, std::uint32_t pid, const std::filesystem::path& viewProgram,
                                int channel) {
  std::string block;
  if (pid == 0 || !ReadProcessEnvironment(pid, &block)) return LaunchResult::NoDesktop;
  // The process may have ended and its id gone to someone else's process.
  const auto now = process::ReadProcessCredentials(pid);
  if (!now || now->uid != uid) return LaunchResult::NoDesktop;
  AccountInfo member;
  AccountInfo view;
  if (!LookUpAccount(uid, &member) || !LookUpAccountByName(kViewAccountName, &view) || view.uid == 0 ||
      view.uid == uid) {
    return LaunchResult::NoSuchUser;
  }
  if (!LayOutViewFolder(uid, view, ReadMemberAuthority(member, MemberAuthorityPath(block, member.home)))) {
    return LaunchResult::SpawnFailed;
  }
  SpawnRequest request;
  request.program = viewProgram;
  request.arguments = {viewProgram.string()};
  request.environment = ViewAccountEnvironment(block, uid, view);
  request.uid = view.uid;
  request.descriptors = {channel};
  // Nobody else of the view account reaches into it either.
  request.guardUntilUndumpable = true;
  return SpawnInDesktop(request, nullptr);
}

}  // namespace

std::filesystem::path ViewFolder(std::uint32_t uid) { return folders::SocketFolder() / "view" / std::to_string(uid); }

std::string MemberAuthorityPath(std::string_view desktopBlock, const std::string& memberHome) {
  for (const auto& [name, value] : ParseEnvironmentBlock(desktopBlock)) {
    if (name == "XAUTHORITY") return value;
  }
  return memberHome.empty() ? std::string() : memberHome + "/.Xauthority";
}

std::vector<std::string> ViewAccountEnvironment(std::string_view desktopBlock, std::uint32_t memberUid,
                                                const AccountInfo& view) {
  std::vector<std::string> environment;
  for (const auto& [name, value] : ParseEnvironmentBlock(desktopBlock)) {
    if (!IsViewSessionVariable(name)) continue;
    bool seen = false;  // the first of a repeated name wins, as getenv reads it
    for (const std::string& kept : environment) seen = seen || kept.starts_with(name + "=");
    if (!seen) environment.push_back(name + "=" + value);
  }
  const std::filesystem::path at = ViewFolder(memberUid);
  environment.push_back("HOME=" + (at / "home").string());
  environment.push_back("XDG_RUNTIME_DIR=" + (at / "runtime").string());
  environment.push_back("XAUTHORITY=" + (at / "Xauthority").string());
  environment.push_back("USER=" + view.name);
  environment.push_back("LOGNAME=" + view.name);
  environment.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  // Her session bus would not take the view account, and GLib would start
  // a bus of its own on her display; the accessibility bridge needs one.
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  environment.push_back("NO_AT_BRIDGE=1");
  if (const std::filesystem::path root = folders::Root(); !root.empty()) {
    environment.push_back(std::string(folders::kRootVariable) + "=" + root.string());
  }
  return environment;
}

bool LayOutViewFolder(std::uint32_t memberUid, const AccountInfo& view, const std::string& authority) {
  // "<run>/kinshield" is root's (the clients' folders are in it); the view
  // account only passes through it and the views' folder.
  const std::filesystem::path run = ViewFolder(memberUid).parent_path().parent_path();
  std::error_code error;
  std::filesystem::create_directories(run, error);
  const UniqueFd suite(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!suite || ::fstat(suite.Get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  const UniqueFd views = OwnedFolderAt(suite.Get(), "view", 0, 0, 0711);
  if (!views) return false;
  const std::string own = std::to_string(memberUid);
  const UniqueFd folder = OwnedFolderAt(views.Get(), own.c_str(), 0, 0, 0755);
  // Home: root's and empty, so nothing is read from or written into it.
  return folder && OwnedFolderAt(folder.Get(), "home", 0, 0, 0755) &&
         OwnedFolderAt(folder.Get(), "runtime", view.uid, view.gid, 0700) &&
         WriteGroupReadable(folder.Get(), "Xauthority", authority, view.gid);
}

LaunchResult StartViewForMember(std::uint32_t uid, std::uint32_t pid, const std::filesystem::path& viewProgram,
                                int channel, ViewRunsAs runsAs) {
  if (channel < 0) return LaunchResult::NotPermitted;
  if (runsAs == ViewRunsAs::kViewAccount) return StartAsViewAccount(uid, pid, viewProgram, channel);
  SpawnRequest request;
  const LaunchResult prepared = DesktopSpawnRequest(uid, pid, viewProgram, &request);
  if (prepared != LaunchResult::Ok) return prepared;
  request.arguments = {viewProgram.string()};
  request.descriptors = {channel};
  return SpawnInDesktop(request, nullptr);
}

}  // namespace platform::launch
