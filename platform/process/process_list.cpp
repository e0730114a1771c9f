#include "platform/process/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>

#include "platform/base/read_file.h"
#include "platform/process/proc_text.h"

namespace platform::process {
namespace fs = std::filesystem;
namespace {

std::mutex g_rootLock;
fs::path g_root;  // empty: /proc

fs::path ProcessFolder(std::uint32_t pid) { return ProcRoot() / std::to_string(pid); }

std::string StripDeletedMark(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::string LastComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ReadLink(const fs::path& link) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= 65536) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// The files read here are small; a huge one is not what we expect.
bool ReadWholeFile(const fs::path& file, std::string* content) {
  auto text = ReadFileToString(file, 1u << 20);
  if (!text) return false;
  *content = std::move(*text);
  return true;
}

// The pids /proc lists, in ascending order; false when it cannot be listed.
bool ListPids(std::vector<std::uint32_t>& pids) {
  pids.clear();
  DIR* dir = ::opendir(ProcRoot().c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (auto pid = ParseDecimal(name); pid && *pid != 0) pids.push_back(*pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return true;
}

bool IsInside(const std::string& path, const std::string& folderWithSlash) {
  return path.compare(0, folderWithSlash.size(), folderWithSlash) == 0 ||
         path == folderWithSlash.substr(0, folderWithSlash.size() - 1);
}

bool HasEnded(std::uint32_t pid) {
  std::string stat;
  if (!ReadProcFile(pid, "stat", &stat)) return true;
  auto fields = ParseStatFields(stat);
  return !fields || fields->state == 'Z' || fields->state == 'X' || fields->state == 'x';
}

}  // namespace

fs::path ProcRoot() {
  std::lock_guard guard(g_rootLock);
  return g_root.empty() ? fs::path("/proc") : g_root;
}

void SetProcRootForTesting(fs::path root) {
  std::lock_guard guard(g_rootLock);
  g_root = std::move(root);
}

bool ReadProcFile(std::uint32_t pid, const char* name, std::string* content) {
  return ReadWholeFile(ProcessFolder(pid) / name, content);
}

fs::path ExecutablePath(std::uint32_t pid) { return fs::path(StripDeletedMark(ReadLink(ProcessFolder(pid) / "exe"))); }

std::string FirstArgument(std::uint32_t pid) {
  std::string cmdline;
  if (!ReadProcFile(pid, "cmdline", &cmdline)) return {};
  return cmdline.substr(0, cmdline.find('\0'));
}

std::string ExecutableName(std::uint32_t pid) {
  const std::string exe = ExecutablePath(pid).string();
  if (!exe.empty()) return LastComponent(exe);
  std::string cmdline;
  if (ReadProcFile(pid, "cmdline", &cmdline)) {
    std::string name = CommandNameFromCmdline(cmdline);
    if (!name.empty()) return name;
  }
  std::string comm;
  if (!ReadProcFile(pid, "comm", &comm)) return {};
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

bool IsProcessAlive(std::uint32_t pid) { return pid != 0 && !HasEnded(pid); }

bool IsFolderInUse(const fs::path& folder) {
  std::string inside = folder.lexically_normal().string();
  while (inside.size() > 1 && inside.back() == '/') inside.pop_back();
  if (inside.empty() || inside == "/") return true;
  inside += '/';
  std::vector<std::uint32_t> pids;
  if (!ListPids(pids)) return true;
  for (std::uint32_t pid : pids) {
    const fs::path process = ProcessFolder(pid);
    for (const char* link : {"exe", "cwd"}) {
      if (IsInside(StripDeletedMark(ReadLink(process / link)), inside)) return true;
    }
    DIR* fds = ::opendir((process / "fd").c_str());
    if (fds == nullptr) continue;
    bool used = false;
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      if (IsInside(StripDeletedMark(ReadLink(process / "fd" / entry->d_name)), inside)) {
        used = true;
        break;
      }
    }
    ::closedir(fds);
    if (used) return true;
  }
  return false;
}

bool TakeProcessSnapshot(std::vector<ProcessEntry>* entries) {
  entries->clear();
  std::vector<std::uint32_t> pids;
  if (!ListPids(pids)) return false;
  for (std::uint32_t pid : pids) {
    // A process that ended between the listing and now is simply left out.
    if (HasEnded(pid)) continue;
    std::string name = ExecutableName(pid);
    if (name.empty()) continue;
    entries->push_back(ProcessEntry{pid, std::move(name)});
  }
  return true;
}

}  // namespace platform::process
