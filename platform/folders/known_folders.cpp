#include "platform/folders/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace platform::folders {
namespace fs = std::filesystem;

namespace {
std::atomic<bool> g_ignoreRoot{false};

const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

bool IsCallingUser(std::uint32_t uid) { return uid == static_cast<std::uint32_t>(geteuid()); }
}  // namespace

std::string_view RootText() {
  if (g_ignoreRoot.load(std::memory_order_relaxed)) return {};
  const char* root = NonEmptyEnv(kRootVariable);
  return root != nullptr ? std::string_view(root) : std::string_view();
}

fs::path Root() {
  const std::string_view root = RootText();
  return root.empty() ? fs::path() : fs::path(root);
}

void IgnoreRootVariable() { g_ignoreRoot.store(true); }

fs::path UnderRoot(const fs::path& absolute) {
  fs::path root = Root();
  if (root.empty()) return absolute;
  return root / absolute.relative_path();
}

fs::path CommonAppData() { return UnderRoot("/var/lib"); }

fs::path DataFolder() { return CommonAppData() / "Brackwater"; }

fs::path MembersFolder() { return DataFolder() / kMembersFolderName; }

fs::path MemberFolder(std::uint32_t uid) { return MembersFolder() / std::to_string(uid); }

fs::path TempFolder() {
  fs::path root = Root();
  if (!root.empty()) {
    fs::path tmp = root / "tmp";
    std::error_code ec;
    fs::create_directories(tmp, ec);
    return tmp;
  }
  const char* t = NonEmptyEnv("TMPDIR");
  return t != nullptr ? fs::path(t) : fs::path("/tmp");
}

fs::path ShareFolder() { return UnderRoot("/usr/share/kinshield"); }

fs::path SocketFolder() { return UnderRoot("/run/kinshield"); }

fs::path UserClientFolder(std::uint32_t uid) { return SocketFolder() / "client" / std::to_string(uid); }

fs::path RegistryFolder() { return UnderRoot("/var/lib/kinshield/registry"); }

fs::path TrustFolder() { return UnderRoot("/etc/kinshield/trust"); }

fs::path TrustRootFile() { return TrustFolder() / "root.pem"; }

std::string UserName(std::uint32_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return {};
  return pw.pw_name != nullptr ? std::string(pw.pw_name) : std::string();
}

std::uint32_t CurrentUid() { return static_cast<std::uint32_t>(geteuid()); }

fs::path UserHome(std::uint32_t uid) {
  fs::path root = Root();
  if (!root.empty()) {
    std::string name = UserName(uid);
    return root / "home" / (name.empty() ? std::to_string(uid) : name);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      pw.pw_dir == nullptr) {
    return {};
  }
  return fs::path(pw.pw_dir);
}

namespace {
fs::path XdgUserFolder(std::uint32_t uid, const char* variable, const char* fallback) {
  if (Root().empty() && IsCallingUser(uid)) {
    if (const char* v = NonEmptyEnv(variable)) return fs::path(v) / "kinshield";
  }
  fs::path home = UserHome(uid);
  if (home.empty()) return {};
  return home / fallback / "kinshield";
}
}  // namespace

fs::path UserConfigFolder(std::uint32_t uid) { return XdgUserFolder(uid, "XDG_CONFIG_HOME", ".config"); }

fs::path UserStateFolder(std::uint32_t uid) { return XdgUserFolder(uid, "XDG_STATE_HOME", ".local/state"); }

fs::path UserRuntimeFolder(std::uint32_t uid) {
  fs::path root = Root();
  if (root.empty() && IsCallingUser(uid)) {
    if (const char* v = NonEmptyEnv("XDG_RUNTIME_DIR")) return fs::path(v) / "kinshield";
  }
  return UnderRoot("/run/user") / std::to_string(uid) / "kinshield";
}

bool EnsurePrivateFolder(const fs::path& folder, std::uint32_t uid) {
  if (folder.empty()) return false;
  std::error_code ec;
  fs::path parent = folder.parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;  // also refuses a symbolic link
  if (st.st_uid != uid) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return true;
}

}  // namespace platform::folders
