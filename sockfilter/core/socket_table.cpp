#include "sockfilter/core/socket_table.h"

namespace sockfilter {
namespace {

constexpr std::uint64_t kUsed = 1ull << 63;
constexpr std::uint64_t kLink = 1ull << 62;
constexpr std::uint64_t kRelayed = 1ull << 61;
constexpr std::uint64_t kLooked = 1ull << 60;

std::uint64_t Pack(const SocketKind& kind, bool link) {
  return kUsed | (link ? kLink : 0) | (static_cast<std::uint64_t>(kind.family & 0xFFFF) << 32) |
         (static_cast<std::uint64_t>(kind.type & 0xFFFF) << 16) | static_cast<std::uint64_t>(kind.protocol & 0xFFFF);
}

}  // namespace

void SocketTable::Open(int fd, const SocketKind& kind, bool link) {
  if (!InRange(fd)) return;
  Slot& slot = m_slots[fd];
  slot.sent.store(0, std::memory_order_relaxed);
  slot.received.store(0, std::memory_order_relaxed);
  slot.state.store(Pack(kind, link), std::memory_order_release);
}

void SocketTable::Close(int fd) {
  if (!InRange(fd)) return;
  m_slots[fd].state.store(0, std::memory_order_release);
}

void SocketTable::Duplicate(int from, int to) {
  if (!InRange(to) || from == to) return;
  if (!InRange(from)) {
    Close(to);
    return;
  }
  // The copy is a socket of the program's: a duplicate of the link is not
  // the link, which the filter alone holds.
  const std::uint64_t state = m_slots[from].state.load(std::memory_order_acquire) & ~kLink;
  Slot& slot = m_slots[to];
  slot.sent.store(0, std::memory_order_relaxed);
  slot.received.store(0, std::memory_order_relaxed);
  slot.state.store(state, std::memory_order_release);
}

bool SocketTable::Find(int fd, SocketRecord& out) const {
  if (!InRange(fd)) return false;
  const Slot& slot = m_slots[fd];
  const std::uint64_t state = slot.state.load(std::memory_order_acquire);
  if ((state & kUsed) == 0) return false;
  out.kind.family = static_cast<int>((state >> 32) & 0xFFFF);
  out.kind.type = static_cast<int>((state >> 16) & 0xFFFF);
  out.kind.protocol = static_cast<int>(state & 0xFFFF);
  out.link = (state & kLink) != 0;
  out.relayed = (state & kRelayed) != 0;
  out.bytesSent = slot.sent.load(std::memory_order_relaxed);
  out.bytesReceived = slot.received.load(std::memory_order_relaxed);
  return true;
}

bool SocketTable::Has(int fd) const {
  return InRange(fd) && (m_slots[fd].state.load(std::memory_order_relaxed) & kUsed) != 0;
}

void SocketTable::MarkRelayed(int fd) {
  if (!InRange(fd)) return;
  std::uint64_t state = m_slots[fd].state.load(std::memory_order_acquire);
  while ((state & kUsed) != 0 &&
         !m_slots[fd].state.compare_exchange_weak(state, state | kRelayed, std::memory_order_acq_rel)) {
  }
}

bool SocketTable::Relayed(int fd) const {
  return InRange(fd) && (m_slots[fd].state.load(std::memory_order_acquire) & kRelayed) != 0;
}

bool SocketTable::Known(int fd) const {
  return !InRange(fd) || m_slots[fd].state.load(std::memory_order_acquire) != 0;
}

void SocketTable::MarkLooked(int fd) {
  if (!InRange(fd)) return;
  std::uint64_t expected = 0;
  m_slots[fd].state.compare_exchange_strong(expected, kLooked, std::memory_order_acq_rel);
}

void SocketTable::AddSent(int fd, std::uint64_t bytes) {
  if (Has(fd)) m_slots[fd].sent.fetch_add(bytes, std::memory_order_relaxed);
}

void SocketTable::AddReceived(int fd, std::uint64_t bytes) {
  if (Has(fd)) m_slots[fd].received.fetch_add(bytes, std::memory_order_relaxed);
}

void SocketTable::Clear() {
  for (Slot& slot : m_slots) slot.state.store(0, std::memory_order_relaxed);
}

}  // namespace sockfilter
