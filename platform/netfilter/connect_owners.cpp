#include "platform/netfilter/connect_owners.h"

#include <algorithm>
#include <utility>

namespace platform::netfilter {

ConnectOwners::ConnectOwners(std::shared_ptr<const ConnectRecords> records, std::filesystem::path procRoot)
    : m_records(std::move(records)), m_procRoot(std::move(procRoot)) {}

bool ConnectOwners::Complete(SocketOwner& owner, Clock::time_point heldSince) {
  // inode 0: a closing socket, which no process holds; the /proc road says so.
  if (m_records == nullptr || owner.cookie == 0 || owner.inode == 0) return false;
  const std::optional<ConnectRecord> record = m_records->Find(owner.cookie);
  // A socket one user made and another connected (passed between them):
  // which of them the connection is decided for is the /proc road's.
  if (!record || record->tgid == 0 || record->uid != owner.uid) return false;
  const HeldProcess handle = HoldNoted(*record);
  if (!handle) return false;
  const auto identity = handle->ReadIdentitySince(heldSince);
  if (!identity) {
    // The connector ended: a process it passed the socket to, or a child
    // that shares it, may hold it still, which only /proc tells.
    Forget(handle);
    return false;
  }
  owner.pid = static_cast<pid_t>(record->tgid);
  owner.fd = -1;
  owner.executable = identity->executable.native();
  owner.processUid = identity->uid;
  owner.processRead = true;
  m_taken.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::uint64_t ConnectOwners::taken() const { return m_taken.load(std::memory_order_relaxed); }

ConnectOwners::HeldProcess ConnectOwners::HoldNoted(const ConnectRecord& record) {
  {
    std::shared_lock lock(m_mutex);
    for (const Held& held : m_held) {
      // Held once its start was seen to be the note's: reads through it
      // fail once it ends, so it never answers for a later holder of the
      // pid.
      if (held.pid == record.tgid && held.startTicks == record.startTicks) return held.handle;
    }
  }
  auto opened = platform::process::ProcessHandle::Open(m_procRoot, record.tgid);
  if (!opened) return nullptr;
  // Opened after the note was written: the pid may name a process that
  // took it since. The start time, read through the handle, tells.
  const std::optional<std::uint64_t> start = opened->StartTime();
  if (!start || *start != record.startTicks) return nullptr;
  auto handle = std::make_shared<const platform::process::ProcessHandle>(std::move(*opened));
  std::unique_lock lock(m_mutex);
  // A held process of the same pid has ended: this one took its pid.
  std::erase_if(m_held, [&](const Held& held) { return held.pid == record.tgid; });
  m_held.insert(m_held.begin(), Held{record.tgid, record.startTicks, handle});
  if (m_held.size() > kHeld) m_held.pop_back();
  return handle;
}

void ConnectOwners::Forget(const HeldProcess& handle) {
  std::unique_lock lock(m_mutex);
  std::erase_if(m_held, [&](const Held& held) { return held.handle == handle; });
}

}  // namespace platform::netfilter
