#include "platform/registry/key_handle.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "platform/base/no_destructor.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/key_name.h"

namespace platform::registry {
namespace {

std::mutex g_tableMu;
std::unordered_map<HKEY, std::shared_ptr<KeyObject>>& Table() {
  static platform::NoDestructor<std::unordered_map<HKEY, std::shared_ptr<KeyObject>>> table;
  return *table;
}

std::shared_ptr<KeyObject> HiveRoot(std::shared_ptr<Hive> hive) {
  if (!hive) return nullptr;
  auto object = std::make_shared<KeyObject>();
  object->hive = std::move(hive);
  object->access = KEY_ALL_ACCESS;
  return object;
}

}  // namespace

bool IsPredefinedKey(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
         key == HKEY_USERS;
}

std::shared_ptr<KeyObject> LookupKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) {
    static const std::shared_ptr<KeyObject> machine = HiveRoot(Hive::Machine());
    return machine;
  }
  if (key == HKEY_CURRENT_USER) {
    // Resolved on each use: a process that changes user sees its new hive.
    auto hive = Hive::User(platform::folders::CurrentUid());
    static std::mutex mu;
    static std::shared_ptr<KeyObject> last;
    std::lock_guard<std::mutex> lock(mu);
    if (!last || last->hive != hive) last = HiveRoot(hive);
    return last;
  }
  if (key == HKEY_USERS) {
    static const std::shared_ptr<KeyObject> users = [] {
      auto object = std::make_shared<KeyObject>();
      object->usersRoot = true;
      object->access = KEY_ALL_ACCESS;
      return object;
    }();
    return users;
  }
  if (key == nullptr || IsPredefinedKey(key)) return nullptr;
  std::lock_guard<std::mutex> lock(g_tableMu);
  auto it = Table().find(key);
  return it == Table().end() ? nullptr : it->second;
}

HKEY RegisterKey(std::shared_ptr<KeyObject> object) {
  HKEY key = reinterpret_cast<HKEY>(object.get());
  std::lock_guard<std::mutex> lock(g_tableMu);
  Table().emplace(key, std::move(object));
  return key;
}

std::shared_ptr<KeyObject> UnregisterKey(HKEY key) {
  std::lock_guard<std::mutex> lock(g_tableMu);
  auto it = Table().find(key);
  if (it == Table().end()) return nullptr;
  auto object = std::move(it->second);
  Table().erase(it);
  return object;
}

std::wstring FoldedPath(const std::vector<std::wstring>& names) {
  std::wstring out;
  for (const auto& name : names) {
    if (!out.empty()) out += L'\\';
    out += FoldName(name);
  }
  return out;
}

LSTATUS ResolveChild(const KeyObject& parent, const std::vector<std::wstring>& names,
                     KeyObject& out) {
  out = KeyObject{};
  if (parent.usersRoot) {
    if (names.empty()) {
      out.usersRoot = true;
      return ERROR_SUCCESS;
    }
    auto uid = UidFromSid(names.front());
    if (!uid) return ERROR_FILE_NOT_FOUND;
    out.hive = Hive::User(*uid);
    if (!out.hive) return ERROR_FILE_NOT_FOUND;
    out.names.assign(names.begin() + 1, names.end());
  } else {
    out.hive = parent.hive;
    out.names = parent.names;
    out.names.insert(out.names.end(), names.begin(), names.end());
  }
  out.foldedPath = FoldedPath(out.names);
  return ERROR_SUCCESS;
}

std::wstring SidOfUid(std::uint32_t uid) {
  if (uid == 0) return L"S-1-5-18";
  return L"S-1-22-1-" + std::to_wstring(uid);
}

std::optional<std::uint32_t> UidFromSid(std::wstring_view sid) {
  if (NamesEqual(sid, L"S-1-5-18")) return 0u;
  constexpr std::wstring_view kPrefix = L"S-1-22-1-";
  if (sid.size() <= kPrefix.size() || !NamesEqual(sid.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  std::wstring_view digits = sid.substr(kPrefix.size());
  if (digits.size() > 10 || (digits.size() > 1 && digits[0] == L'0')) return std::nullopt;
  std::uint64_t value = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  // 0 is root, whose SID is S-1-5-18; 2^32-1 is no user.
  if (value == 0 || value >= 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::vector<std::wstring> ListUserHives() {
  static std::mutex mu;
  std::vector<std::uint32_t> uids;
  {
    std::lock_guard<std::mutex> lock(mu);
    setpwent();
    passwd pw{};
    passwd* result = nullptr;
    std::vector<char> buf(16384);
    while (getpwent_r(&pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) {
      uids.push_back(pw.pw_uid);
    }
    endpwent();
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<std::wstring> sids;
  for (std::uint32_t uid : uids) {
    std::filesystem::path config = platform::folders::UserConfigFolder(uid);
    struct stat st {};
    if (!config.empty() && stat((config / "registry").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      sids.push_back(SidOfUid(uid));
    }
  }
  std::sort(sids.begin(), sids.end(),
            [](const std::wstring& a, const std::wstring& b) { return NameLess(a, b); });
  return sids;
}

}  // namespace platform::registry
