// How the engine makes its policies hold on this system, with the kernel's
// own mechanisms:
//
// - Ownership and modes (always): every file and folder of the suite's
//   program and data folders and of the machine registry's store that a
//   denying rule guards is made root's and not writable by group or others,
//   which stops every user but root. What was changed is remembered and put
//   back when no rule guards it any more.
// - fanotify permission events (a setting; root only): opens of guarded files
//   in the data folder and the registry's store are decided against the
//   policies, so a root process that the rules do not let through is refused
//   too. This process's own opens always pass. A user's process goes by its
//   program's name only when it is that user's genuine client
//   (platform/process/genuine_client_cache.h).
// - Immutable flags (a setting): guarded files are made immutable, and an
//   open exception (an allowing rule naming the file, or the key of a
//   registry value) lifts the flag until the exception ends.
// - This process is made undumpable (no ptrace, no core files, /proc entries
//   root's) while a rule protects its program; users cannot signal a root
//   process anyway.
//
// Update is called with the policies after every change; it does its work
// before it returns. Any thread may call it, one at a time.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/nrvkvga/engine/path_map.h"
#include "platform/nrvkvga/engine/policy_model.h"
#include "platform/process/genuine_client_cache.h"

namespace platform::kvg {

struct EnforcementOptions {
  bool fanotify = false;
  bool immutable = false;
  // The program this process runs, for the check of its own protection;
  // empty for /proc/self/exe.
  std::filesystem::path ownProgram;
  // The settings under HKLM kKvgSettingsKey: "Fanotify" (DWORD, default 1,
  // used only as root) and "Immutable" (DWORD, default 0).
  static EnforcementOptions FromRegistry();
};

inline constexpr const wchar_t* kKvgSettingsKey = L"Software\\Norvane\\Granite\\Kvg";

class Enforcer {
 public:
  Enforcer(PathMap paths, EnforcementOptions options, Liveness liveness);
  // Puts back everything it changed and stops watching.
  ~Enforcer();
  Enforcer(const Enforcer&) = delete;
  Enforcer& operator=(const Enforcer&) = delete;

  void Update(std::shared_ptr<const std::vector<Policy>> policies);

  // True when fanotify permission events are being answered.
  bool WatchingOpens() const { return m_fanotifyFd >= 0; }
  // The answer the fanotify road gives to process `pid` opening `file`.
  bool DeniesOpen(DWORD pid, const std::filesystem::path& file);

 private:
  struct Changed {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0;
    std::uint32_t lockedMode = 0;
  };
  struct Entry {
    std::filesystem::path path;
    bool directory = false;
    DWORD type = 0;
    std::wstring name;
    std::wstring keyName;  // a registry value's key
  };

  std::vector<Entry> ListEntries() const;
  void LockModes(const std::vector<Entry>& entries, const std::vector<Policy>& policies);
  void SetImmutable(const std::vector<Entry>& entries, const std::vector<Policy>& policies);
  void ProtectSelf(const std::vector<Policy>& policies);
  void WatchOpens(const std::vector<Entry>& entries, bool any);
  void AnswerOpens();
  std::shared_ptr<const std::vector<Policy>> Current();

  const PathMap m_paths;
  const EnforcementOptions m_options;
  const Liveness m_liveness;
  std::mutex m_updateLock;  // one Update at a time
  std::map<std::filesystem::path, Changed> m_changed;
  std::set<std::filesystem::path> m_immutable;
  bool m_undumpable = false;

  std::mutex m_policiesLock;
  std::shared_ptr<const std::vector<Policy>> m_policies;
  platform::process::GenuineClientCache m_clients;

  int m_fanotifyFd = -1;
  int m_stopFd = -1;
  std::thread m_answerer;
};

}  // namespace platform::kvg
