// The filter's record of each socket a program holds, keyed by descriptor:
// what kind of socket it is, whether it is the filter's own link to the
// client, and the bytes moved through it. It follows the descriptor through
// dup, dup2 onto an open descriptor, close and fork (a child inherits the
// parent's descriptors, and with them this table, as it is).
//
// Every operation is a handful of atomic loads and stores on a fixed array:
// no allocation and no lock, so the hooks of read, write and close, which
// any signal handler may reach, can use it. Descriptors at or above
// kMaxDescriptors are not recorded; a program's sockets there are still
// decided at connect, which looks at the socket itself when it has no
// record (so does a socket inherited across exec, whose record the new
// program never had).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sockfilter {

// What a socket is, as socket() was asked for it.
struct SocketKind {
  int family = 0;
  int type = 0;  // without SOCK_NONBLOCK / SOCK_CLOEXEC
  int protocol = 0;
  bool operator==(const SocketKind&) const = default;
};

// A copy of one descriptor's record.
struct SocketRecord {
  SocketKind kind;
  bool link = false;  // the filter's own connection to the client
  bool relayed = false;  // a connection of the program that its filter helper relays
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
};

class SocketTable {
 public:
  static constexpr int kMaxDescriptors = 65536;

  // A new socket at `fd` (socket, accept, an adopted descriptor). Replaces
  // whatever the slot held: the descriptor number was free again.
  void Open(int fd, const SocketKind& kind, bool link = false);
  // The descriptor was closed: its record goes.
  void Close(int fd);
  // `to` now refers to what `from` refers to (dup, dup2, dup3, F_DUPFD).
  // A record of `to` is replaced, as dup2 closes `to` first; when `from`
  // has no record, `to` has none after.
  void Duplicate(int from, int to);
  // The record of `fd`; false when it has none.
  bool Find(int fd, SocketRecord& out) const;
  // Whether `fd` has a record (the fast test of every close).
  bool Has(int fd) const;
  // Marks `fd`'s record: its connection goes through the filter's helper,
  // which reads its data. Duplicates keep the mark.
  void MarkRelayed(int fd);
  // Whether `fd` is marked so.
  bool Relayed(int fd) const;
  // Whether anything is known of `fd`: a record, or a look that found it no
  // socket of the filter's concern (MarkLooked). A descriptor the program
  // had before the library saw it (inherited over exec) is unknown.
  bool Known(int fd) const;
  // `fd` was looked at and needs no record; forgotten when it is closed,
  // opened or duplicated onto.
  void MarkLooked(int fd);
  void AddSent(int fd, std::uint64_t bytes);
  void AddReceived(int fd, std::uint64_t bytes);
  // Forgets every record (tests; a fresh program image).
  void Clear();

 private:
  struct Slot {
    // 0: nothing known; bit 60 alone: looked at, no record. Otherwise bit 63
    // set, bit 62 the link mark, bit 61 the relay mark, then family
    // (bits 32..47), type (16..31) and protocol (0..15).
    std::atomic<std::uint64_t> state{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
  };
  static bool InRange(int fd) { return fd >= 0 && fd < kMaxDescriptors; }

  Slot m_slots[kMaxDescriptors];
};

}  // namespace sockfilter
