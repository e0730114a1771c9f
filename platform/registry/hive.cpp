#include "platform/registry/hive.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/folders/known_folders.h"

namespace platform::registry {
namespace fs = std::filesystem;

namespace {

std::uint32_t PrimaryGroup(std::uint32_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) {
    return static_cast<std::uint32_t>(-1);
  }
  return pw.pw_gid;
}

LSTATUS OpenDir(int parent, const char* name, UniqueFd& out) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return StatusFromErrno(errno, ERROR_FILE_NOT_FOUND);
  out.Reset(fd);
  return ERROR_SUCCESS;
}

// Makes `path` and its missing parents with `mode` (the umask does not narrow it).
bool MakeFolders(const fs::path& path, mode_t mode) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (path.has_parent_path() && path.parent_path() != path &&
      !MakeFolders(path.parent_path(), mode)) {
    return false;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  chmod(path.c_str(), mode);
  return true;
}

// The machine hive holds what root's programs and every user's client take
// their paths, hosts and switches from, so it counts only while nobody but
// root (or, for a program that is not root, that program's own user) can
// change it: the hive's folder is owned by one of them and writable by its
// owner alone, and so is every folder above it, unless that folder is
// sticky (as /tmp), where others cannot move or delete the entries of the
// hive's owner. `root` is the open hive folder.
bool IsMachineHiveSafe(int root, const fs::path& path) {
  const uid_t self = geteuid();
  auto trustedOwner = [self](uid_t owner) { return owner == 0 || owner == self; };
  struct stat st {};
  if (fstat(root, &st) != 0 || !S_ISDIR(st.st_mode) || !trustedOwner(st.st_uid) || (st.st_mode & 022) != 0) {
    return false;
  }
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  for (fs::path folder = real.parent_path();; folder = folder.parent_path()) {
    struct stat up {};
    if (lstat(folder.c_str(), &up) != 0 || !S_ISDIR(up.st_mode) || !trustedOwner(up.st_uid)) return false;
    if ((up.st_mode & 022) != 0 && (up.st_mode & S_ISVTX) == 0) return false;
    if (folder == folder.root_path()) break;
  }
  return true;
}

// The last hive folder found safe, so that each open of the hive costs one
// fstat once it has been walked.
std::atomic<std::uint64_t> g_safeHiveDevice{0};
std::atomic<std::uint64_t> g_safeHiveInode{0};

bool IsMachineHiveSafeCached(int root, const fs::path& path) {
  struct stat st {};
  if (fstat(root, &st) != 0) return false;
  const bool known = g_safeHiveDevice.load() == static_cast<std::uint64_t>(st.st_dev) &&
                     g_safeHiveInode.load() == static_cast<std::uint64_t>(st.st_ino);
  // The folder's own owner and mode can change without a new inode.
  if (known && (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 022) == 0) return true;
  if (!IsMachineHiveSafe(root, path)) return false;
  g_safeHiveDevice.store(static_cast<std::uint64_t>(st.st_dev));
  g_safeHiveInode.store(static_cast<std::uint64_t>(st.st_ino));
  return true;
}

}  // namespace

LSTATUS StatusFromErrno(int error, LSTATUS otherwise) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOTDIR:
    case ELOOP:
      return ERROR_BADKEY;
    case ENOMEM:
      return ERROR_OUTOFMEMORY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    default:
      return otherwise;
  }
}

std::shared_ptr<Hive> Hive::Machine() {
  static std::shared_ptr<Hive> hive =
      std::make_shared<Hive>(true, 0, platform::folders::RegistryFolder() / "HKLM", 0);
  return hive;
}

std::shared_ptr<Hive> Hive::User(std::uint32_t uid) {
  static std::mutex mu;
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<Hive>> hives;
  // Keyed by the viewing user too: a process that forks and drops to another
  // user must see the hive as that user would.
  std::uint32_t viewer = platform::folders::CurrentUid();
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = hives[{uid, viewer}];
  if (!slot) {
    fs::path config = platform::folders::UserConfigFolder(uid);
    if (config.empty()) return nullptr;
    slot = std::make_shared<Hive>(false, uid, config / "registry", viewer);
  }
  return slot;
}

Hive::Hive(bool machine, std::uint32_t owner, fs::path root, std::uint32_t viewer)
    : m_machine(machine),
      m_owner(owner),
      m_ownerGroup(machine ? 0 : PrimaryGroup(owner)),
      m_root(std::move(root)),
      m_foreign(!machine && owner != viewer) {
  if (!m_foreign) m_generation.emplace(m_root / kGenerationFile, m_owner);
}

bool Hive::Adopt(int fd) const {
  if (!m_foreign) return true;
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && st.st_nlink == 1)) return false;
  return fchown(fd, m_owner, m_ownerGroup) == 0;
}

LSTATUS Hive::OpenRoot(bool create, UniqueFd& out) const {
  if (m_foreign) return OpenForeignRoot(create, out);
  int fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    UniqueFd opened(fd);
    if (m_machine && !IsMachineHiveSafeCached(opened.Get(), m_root)) return ERROR_ACCESS_DENIED;
    out = std::move(opened);
    return ERROR_SUCCESS;
  }
  if (errno != ENOENT || !create) return StatusFromErrno(errno, ERROR_CANTOPEN);
  if (m_machine) {
    if (!MakeFolders(m_root, DirMode())) return StatusFromErrno(errno, ERROR_CANTWRITE);
  } else {
    if (!platform::folders::EnsurePrivateFolder(m_root.parent_path(), m_owner)) {
      return ERROR_ACCESS_DENIED;
    }
    if (mkdir(m_root.c_str(), DirMode()) != 0 && errno != EEXIST) {
      return StatusFromErrno(errno, ERROR_CANTWRITE);
    }
  }
  fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return StatusFromErrno(errno, ERROR_CANTOPEN);
  UniqueFd made(fd);
  if (m_machine && !IsMachineHiveSafeCached(made.Get(), m_root)) return ERROR_ACCESS_DENIED;
  out = std::move(made);
  return ERROR_SUCCESS;
}

LSTATUS Hive::OpenForeignRoot(bool create, UniqueFd& out) const {
  // The user controls everything below their home folder, so each step is
  // opened without following links and must belong to the user.
  fs::path home = platform::folders::UserHome(m_owner);
  if (home.empty()) return ERROR_FILE_NOT_FOUND;
  fs::path rel = m_root.lexically_relative(home);
  if (rel.empty() || *rel.begin() == "..") return ERROR_ACCESS_DENIED;
  UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return StatusFromErrno(errno, ERROR_CANTOPEN);
  for (const fs::path& part : rel) {
    UniqueFd next;
    LSTATUS st = OpenDir(dir.Get(), part.c_str(), next);
    if (st == ERROR_FILE_NOT_FOUND && create) {
      if (mkdirat(dir.Get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        return StatusFromErrno(errno, ERROR_CANTWRITE);
      }
      st = OpenDir(dir.Get(), part.c_str(), next);
      if (st == ERROR_SUCCESS) {
        struct stat made {};
        if (fstat(next.Get(), &made) == 0 && made.st_uid == 0) {
          fchmod(next.Get(), 0700);
          (void)Adopt(next.Get());
        }
      }
    }
    if (st != ERROR_SUCCESS) return st;
    struct stat st2 {};
    if (fstat(next.Get(), &st2) != 0 || st2.st_uid != m_owner) return ERROR_ACCESS_DENIED;
    dir = std::move(next);
  }
  out = std::move(dir);
  return ERROR_SUCCESS;
}

}  // namespace platform::registry
