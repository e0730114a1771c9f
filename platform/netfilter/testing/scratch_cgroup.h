// For tests: a cgroup2 folder of the test's own under the hierarchy's root.
// The test process enters it (the sockets it and its children make from then
// on are the folder's, and a program attached there sees only theirs), and
// at the end goes back where it was and removes the folder. Needs root and a
// mounted cgroup2 hierarchy; `why_not` says what is missing.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "platform/base/read_file.h"
#include "platform/base/unique_fd.h"
#include "platform/netfilter/connect_recorder.h"

namespace platform::netfilter::testing {

class ScratchCgroup {
 public:
  ScratchCgroup() {
    const auto mountInfo = ReadFileToString("/proc/self/mountinfo");
    const auto mount = mountInfo ? FindCgroup2Mount(*mountInfo) : std::nullopt;
    if (!mount) {
      m_whyNot = "no cgroup2 hierarchy is mounted";
      return;
    }
    // "0::/path" names this process's cgroup2 folder.
    const std::string own = ReadFileToString("/proc/self/cgroup").value_or("");
    const std::size_t at = own.find("0::");
    if (at == std::string::npos) {
      m_whyNot = "this process is in no cgroup2 folder";
      return;
    }
    const std::string path = own.substr(at + 3, own.find('\n', at) - at - 3);
    m_home = std::filesystem::path(*mount) / std::filesystem::path(path).relative_path();
    static std::atomic<int> made{0};
    m_path = std::filesystem::path(*mount) /
             ("ks-test-" + std::to_string(getpid()) + "-" + std::to_string(made.fetch_add(1)));
    if (mkdir(m_path.c_str(), 0700) != 0) {
      m_whyNot = "cannot make " + m_path.string();
      m_path.clear();
      return;
    }
    m_folder.Reset(open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_folder) m_whyNot = "cannot open " + m_path.string();
  }
  ~ScratchCgroup() {
    if (m_entered) MoveSelfTo(m_home);
    m_folder.Reset();
    if (!m_path.empty()) rmdir(m_path.c_str());
  }
  ScratchCgroup(const ScratchCgroup&) = delete;
  ScratchCgroup& operator=(const ScratchCgroup&) = delete;

  const std::string& why_not() const { return m_whyNot; }
  int folder() const { return m_folder.Get(); }
  // Moves this process (every thread) into the folder; false when it
  // cannot.
  bool Enter() { return m_entered = MoveSelfTo(m_path); }
  // Moves it back.
  bool Leave() {
    if (!m_entered) return true;
    m_entered = !MoveSelfTo(m_home);
    return !m_entered;
  }

 private:
  static bool MoveSelfTo(const std::filesystem::path& folder) {
    UniqueFd procs(open((folder / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    const std::string pid = std::to_string(getpid());
    return procs && write(procs.Get(), pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  }

  std::string m_whyNot;
  std::filesystem::path m_home;
  std::filesystem::path m_path;
  UniqueFd m_folder;
  bool m_entered = false;
};

}  // namespace platform::netfilter::testing
