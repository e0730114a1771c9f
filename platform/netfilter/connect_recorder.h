// The kernel program that notes, at each TCP connect(), which process called
// it (bpf/connect_records.bpf.c), and the read-only side of its notes.
//
// It is loaded and attached by root, at the connect hooks of a cgroup2
// folder (for the relay: the hierarchy's root, so every task's connects are
// noted; OutboundInterceptor). Its notes are written by the kernel program
// alone: the map is frozen before the program is attached (no system call
// writes it then, through any descriptor), never pinned, its descriptor is
// the relay's alone (close-on-exec, never passed), and another process
// reaches it only by its id, which takes CAP_SYS_ADMIN. The attachments are
// links that end with their descriptors, so a relay that dies leaves nothing
// behind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/netfilter/connect_records.h"

namespace platform::netfilter {

class ConnectRecorder final : public ConnectRecords {
 public:
  // Loads the program and attaches it to the cgroup2 folder open at
  // `cgroupFolder`; none, with `why`, when the build has no program, the
  // folder is not cgroup2 or the kernel refuses (no BPF, not root, no BTF;
  // see AttachAtRoot for pid namespaces).
  static std::unique_ptr<ConnectRecorder> Attach(int cgroupFolder, std::string* why);
  // Detaches.
  ~ConnectRecorder() override;
  ConnectRecorder(const ConnectRecorder&) = delete;
  ConnectRecorder& operator=(const ConnectRecorder&) = delete;

  std::optional<ConnectRecord> Find(std::uint64_t cookie) const override;
  // How many Find calls found a note.
  std::uint64_t found() const;

  // For tests: the notes' map descriptor.
  int MapFdForTesting() const;

  // Attach at the root of the cgroup2 hierarchy found in
  // /proc/self/mountinfo, so every task's connects are noted: only where
  // the process runs as root in the initial time namespace (the notes'
  // start times are the kernel's). None, with `why`, where it cannot:
  // owners are then looked for through /proc alone.
  //
  // The notes' pids are those of the loading process's pid namespace, and
  // tasks outside it are not noted. Outside the initial pid namespace that
  // takes a kernel that offers the namespace's pids to these programs
  // (6.10 and later); an older one refuses the program there.
  static std::unique_ptr<ConnectRecorder> AttachAtRoot(std::string* why);

 private:
  struct Loaded;
  explicit ConnectRecorder(std::unique_ptr<Loaded> loaded);
  std::unique_ptr<Loaded> m_loaded;
};

// Where the cgroup2 hierarchy is mounted (its root: a mount of a folder
// inside it is passed over), from the text of /proc/self/mountinfo; none
// when it is not mounted. The mount point's escapes (\040 for a space) are
// undone.
std::optional<std::string> FindCgroup2Mount(std::string_view mountInfo);

}  // namespace platform::netfilter
