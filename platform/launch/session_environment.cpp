#include "platform/launch/session_environment.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "platform/folders/known_folders.h"
#include "platform/process/process_list.h"

namespace platform::launch {
namespace {

constexpr std::string_view kSystemPath = "/usr/local/bin:/usr/bin:/bin";

constexpr std::array<std::string_view, 20> kSessionVariables = {
    "DISPLAY",          "WAYLAND_DISPLAY",     "XAUTHORITY",      "XDG_RUNTIME_DIR",
    "XDG_SESSION_ID",   "XDG_SESSION_TYPE",    "XDG_SESSION_CLASS", "XDG_SESSION_DESKTOP",
    "XDG_CURRENT_DESKTOP", "XDG_SEAT",         "XDG_VTNR",        "XDG_DATA_DIRS",
    "XDG_CONFIG_DIRS",  "DESKTOP_SESSION",     "DBUS_SESSION_BUS_ADDRESS", "LANG",
    "LANGUAGE",         "TZ",                  "GDMSESSION",      "XDG_MENU_PREFIX",
};

}  // namespace

namespace {

// One lookup of the user database, by uid or by name.
bool LookUp(const std::uint32_t* uid, const std::string* name, AccountInfo* account) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = uid != nullptr
                       ? ::getpwuid_r(static_cast<uid_t>(*uid), &entry, buffer.data(), buffer.size(), &found)
                       : ::getpwnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    account->uid = entry.pw_uid;
    account->gid = entry.pw_gid;
    account->name = entry.pw_name != nullptr ? entry.pw_name : "";
    account->home = entry.pw_dir != nullptr ? entry.pw_dir : "";
    account->shell = entry.pw_shell != nullptr ? entry.pw_shell : "";
    return !account->name.empty();
  }
}

}  // namespace

bool LookUpAccount(std::uint32_t uid, AccountInfo* account) { return LookUp(&uid, nullptr, account); }

bool LookUpAccountByName(const std::string& name, AccountInfo* account) {
  return !name.empty() && LookUp(nullptr, &name, account);
}

std::vector<std::pair<std::string, std::string>> ParseEnvironmentBlock(std::string_view block) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::size_t pos = 0;
  while (pos < block.size() && entries.size() < kMaxEnvironmentEntries) {
    std::size_t end = block.find('\0', pos);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view entry = block.substr(pos, end - pos);
    pos = end + 1;
    if (entry.size() > kMaxEnvironmentEntryBytes) continue;
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    entries.emplace_back(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
  }
  return entries;
}

bool IsSessionVariable(std::string_view name) {
  for (std::string_view known : kSessionVariables) {
    if (name == known) return true;
  }
  // The locale categories (LC_ALL, LC_MESSAGES, ...).
  return name.size() > 3 && name.substr(0, 3) == "LC_";
}

std::vector<std::string> BuildUserEnvironment(std::string_view desktopBlock, const AccountInfo& account) {
  std::vector<std::string> environment;
  for (const auto& [name, value] : ParseEnvironmentBlock(desktopBlock)) {
    if (!IsSessionVariable(name)) continue;
    bool seen = false;  // the first of a repeated name wins, as getenv reads it
    for (const std::string& kept : environment) {
      if (kept.size() > name.size() && kept.compare(0, name.size(), name) == 0 && kept[name.size()] == '=') {
        seen = true;
        break;
      }
    }
    if (!seen) environment.push_back(name + "=" + value);
  }
  environment.push_back("HOME=" + (account.home.empty() ? std::string("/") : account.home));
  environment.push_back("USER=" + account.name);
  environment.push_back("LOGNAME=" + account.name);
  if (!account.shell.empty()) environment.push_back("SHELL=" + account.shell);
  environment.push_back("PATH=" + std::string(kSystemPath));
  if (const std::filesystem::path root = folders::Root(); !root.empty()) {
    environment.push_back(std::string(folders::kRootVariable) + "=" + root.string());
  }
  return environment;
}

bool ReadProcessEnvironment(std::uint32_t pid, std::string* block) {
  return process::ReadProcFile(pid, "environ", block);
}

}  // namespace platform::launch
