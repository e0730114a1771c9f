// A relayed connection's owner taken from the kernel's note of its connect
// (ConnectRecords): the process that called connect() on the program's
// socket, with no look through any process's descriptors.
//
// The owner is the process that connected, not the one holding the socket
// later: a socket passed to another process, or shared with a child forked
// after the connect, stays its connector's while the connector runs. A note
// is used only where it cannot name anyone else: the noted pid must still
// name the process that connected (held by its /proc folder, its start time
// the note's), and the noted uid must be the socket's own. Otherwise (no
// note, the connector ended, the pid names a newer process, another user
// connected a socket made by this one) nothing is filled in and the owner is
// looked for through /proc as before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/netfilter/connect_records.h"
#include "platform/netfilter/socket_owner.h"
#include "platform/process/process_identity.h"

namespace platform::netfilter {

class ConnectOwners {
 public:
  using Clock = std::chrono::steady_clock;
  // How many connecting processes stay held, so that a program's next
  // connection costs no open of its /proc folder.
  static constexpr std::size_t kHeld = 64;

  // `procRoot` lets tests point at a made-up /proc.
  explicit ConnectOwners(std::shared_ptr<const ConnectRecords> records,
                         std::filesystem::path procRoot = "/proc");

  // Fills `owner`'s process (pid, executable, processUid, processRead; fd
  // -1, not known) from the note of its socket, `owner.cookie`, read at or
  // after `heldSince` (see ProcessHandle::ReadIdentitySince). False, with
  // `owner` as it was, when the note cannot be used (above). Any thread.
  bool Complete(SocketOwner& owner, Clock::time_point heldSince);

  // How many owners Complete filled in.
  std::uint64_t taken() const;

 private:
  using HeldProcess = std::shared_ptr<const platform::process::ProcessHandle>;
  struct Held {
    std::uint32_t pid = 0;
    std::uint64_t startTicks = 0;
    HeldProcess handle;
  };
  // The process the note names, held; none when that pid runs another
  // process now, or none.
  HeldProcess HoldNoted(const ConnectRecord& record);
  void Forget(const HeldProcess& handle);

  const std::shared_ptr<const ConnectRecords> m_records;
  const std::filesystem::path m_procRoot;
  // Every loop looks a held process up at each new connection; only a
  // process met for the first time (or gone) changes the list, so the
  // lookups share the lock and wait for nobody.
  std::shared_mutex m_mutex;  // m_held
  std::vector<Held> m_held;   // most recently held first
  std::atomic<std::uint64_t> m_taken{0};
};

}  // namespace platform::netfilter
