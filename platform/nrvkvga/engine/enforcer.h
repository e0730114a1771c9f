// How the engine makes its policies hold on this system, with the kernel's
// own mechanisms:
//
// - Ownership and modes (always): every file and folder of the suite's
//   program and data folders and of the machine registry's store that a
//   denying rule guards is made root's and not writable by group or others,
//   which stops every user but root. What was changed is remembered and put
//   back when no rule guards it any more. All of it is done through
//   descriptors reached from each tree's top without following a link
//   (tree_walk.h), and a file is only ever given back when it is still the
//   very file that was taken. Setuid and setgid bits of files are removed
//   when a file is taken and never put back. A file with more than one name
//   (a hard link may lead to it from anywhere) and anything that is neither
//   a regular file nor a folder are left alone and logged. A program folder
//   that is not root's is not the suite's install and is left alone.
// - What the members' own clients write by design is left to them: each
//   member's own folder in the data folder (while that member owns it), the
//   shared logs, the program history and the update cache, and the data
//   folder itself while it is root's and sticky. Their owners and modes are
//   the suite's layout, which keeps each member out of the others' places;
//   taking them would stop the genuine clients from storing what they keep
//   there. The opens below still guard them.
// - fanotify permission events (a setting; root only): opens of guarded files
//   in the data folder and the registry's store are decided against the
//   policies, so a root process that the rules do not let through is refused
//   too, and so is a member's program other than the suite's in her own
//   folder. An open is judged as the read, write or start of a program that
//   its thread asks for (open_request.h); one that cannot be told is a
//   write. A request the kernel could not hand over is refused by the kernel
//   and reported; a group that stops working is reported and opened again
//   with the same marks. A folder made there later (a member's, when she first logs on) is
//   marked as soon as it appears. Only a program that is root's and that
//   nobody else may write can pass as one of the suite's, and a user's
//   process goes by its program's name only when it is that user's genuine
//   client (platform/process/genuine_client_cache.h). This process's own
//   opens always pass.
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

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/nrvkvga/engine/path_map.h"
#include "platform/nrvkvga/engine/policy_model.h"
#include "platform/nrvkvga/engine/tree_walk.h"
#include "platform/nrvkvga/kvg_control.h"
#include "platform/process/genuine_client_cache.h"

namespace platform::kvg {

struct EnforcementOptions {
  bool fanotify = false;
  bool immutable = false;
  // The program this process runs, for the check of its own protection;
  // empty for /proc/self/exe.
  std::filesystem::path ownProgram;
  // Where the engine says what it left alone and why, one line each without
  // a line end; unset: standard error.
  std::function<void(const std::string&)> log;
  // Called with an entry's path just before its owner and mode are taken
  // (`givingBack` false) or given back (true); unset but in tests, which
  // change the folder there to show that the change cannot be steered.
  std::function<void(const std::filesystem::path&, bool givingBack)> beforeChange;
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
  bool WatchingOpens() const;
  // The answer the fanotify road gives to thread `tid` (a process's own id
  // names its first thread) opening `file` for `operation`.
  bool DeniesOpen(DWORD tid, const std::filesystem::path& file, DWORD operation = NrvKvg::kOpWrite);

 private:
  struct Entry {
    TreeEntry at;
    DWORD type = 0;
    std::wstring name;
    std::wstring keyName;  // a registry value's key
    bool leftAlone = false;  // its owner and mode are the layout's, not protection's
  };
  // A file or folder that was taken: what it was, and what it is given back as.
  struct Changed {
    TreeEntry at;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0;
    std::uint32_t lockedMode = 0;
  };

  std::vector<Entry> ListEntries();
  void LockModes(const std::vector<Entry>& entries, const std::vector<Policy>& policies);
  void Take(const Entry& entry);
  void GiveBack(const Changed& changed);
  void SetImmutable(const std::vector<Entry>& entries, const std::vector<Policy>& policies);
  void ProtectSelf(const std::vector<Policy>& policies);
  void WatchOpens(const std::vector<Entry>& entries, bool any);
  // Marks the open folder for opens and watches it for folders made in it;
  // under m_watchLock.
  void MarkFolderLocked(int fd, const TreeEntry& folder);
  // Marks the folders made in a watched folder since the last call.
  void MarkNewFolders();
  void AnswerOpens();
  // Answers each request in what a read gave; false when the events cannot
  // be understood (the group is then closed).
  bool AnswerEvents(char* buffer, ssize_t length);
  // A fanotify group for permission events, reporting threads when the
  // system can.
  UniqueFd NewGroup();
  // A new group with the marks of the one that stopped working, in its
  // place; false when none can be made.
  bool ReopenGroup();
  // Reports the failure, then opens the group again, trying until it works
  // or the engine stops (false).
  bool Recover(int error, const char* doing);
  // A request the kernel could not hand over (it refused that open).
  void ReportLostRequest(int error);
  std::shared_ptr<const std::vector<Policy>> Current();
  void Log(const std::string& text) const;
  // Logs once for each path and reason.
  void LogOnce(const std::filesystem::path& path, const std::string& why);

  const PathMap m_paths;
  const EnforcementOptions m_options;
  const Liveness m_liveness;
  // The trees walked: the program and data folders, then the registry's store.
  const std::vector<std::filesystem::path> m_tops;
  std::mutex m_updateLock;  // one Update at a time
  std::map<std::filesystem::path, Changed> m_changed;
  std::map<std::filesystem::path, TreeEntry> m_immutable;
  std::set<std::string> m_logged;
  bool m_undumpable = false;

  std::mutex m_policiesLock;
  std::shared_ptr<const std::vector<Policy>> m_policies;
  platform::process::GenuineClientCache m_clients;

  // Replaced only under m_watchLock, and only by the answering thread once
  // it runs.
  UniqueFd m_fanotifyFd;
  bool m_reportsThreads = false;  // the group names the asking thread
  UniqueFd m_stopFd;
  UniqueFd m_inotifyFd;
  // The folders marked, the watched ones by their watch; whether marks are
  // wanted at all.
  mutable std::mutex m_watchLock;
  std::vector<TreeEntry> m_marked;
  std::map<int, TreeEntry> m_watched;
  bool m_watching = false;
  std::uint64_t m_lostRequests = 0;  // the answering thread's
  std::thread m_answerer;
};

}  // namespace platform::kvg
