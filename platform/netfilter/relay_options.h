// How a TcpRelay listens, how much it buffers and how long it waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/netfilter/connect_records.h"

namespace platform::netfilter {

inline constexpr unsigned kMaxDefaultThreads = 8;
inline constexpr unsigned kAnswerPollProcessors = 4;

struct RelayOptions {
  // The port on 127.0.0.1 (and [::1]); 0 takes a free one.
  std::uint16_t port = 0;
  // Also listen on [::1] (same port), so IPv6 connections can be relayed;
  // skipped without error where the host has no IPv6 loopback.
  bool listen_ipv6 = true;
  // SO_MARK of the upstream sockets, which the redirect rules let pass;
  // 0 leaves them unmarked. A relay that runs as root needs none: the rules
  // know a socket by its maker's uid, and root is never a filtered user.
  std::uint32_t upstream_mark = 0x4b53;
  // Largest chunk read from a socket and shown to the handler.
  std::size_t chunk_size = 16 * 1024;
  // Bytes of one direction waiting to be written before the relay stops
  // reading that direction's source (backpressure).
  std::size_t buffer_limit = 64 * 1024;
  // Read buffers (chunk_size bytes each) a loop keeps for reuse while it is
  // busy; a loop that goes quiet frees them all.
  std::size_t spare_buffers = 256;
  // How long an upstream connect may take.
  std::chrono::milliseconds connect_timeout{10'000};
  // How long a kPending decision may stay unanswered before the connection
  // is reset.
  std::chrono::milliseconds decision_timeout{30'000};
  // Loop threads; connections are spread over them. 0: one per processor
  // the process may run on, at most kMaxDefaultThreads (each hop of a
  // relayed byte wakes a loop, so a loop per processor keeps busy
  // connections from queueing behind each other).
  unsigned threads = 0;
  // How long a loop with nothing else to do polls for the answer to a
  // question it has just sent to the user's client (which answers at once
  // as a rule) before it sleeps: on a virtual machine, waking a sleeping
  // thread on another processor costs tens of microseconds, twice per
  // question. Only where the process may run on kAnswerPollProcessors
  // processors or more (the poll keeps one busy meanwhile); 0: never.
  std::chrono::microseconds answer_poll{100};
  // A loop polls so only while it holds at most this many connections: with
  // more, another one's event mostly ends its wait anyway, and the
  // processors have work enough without a poll's.
  std::size_t answer_poll_connections = 4;
  // How long a loop's round runs before it sends the questions it asked so
  // far, reads the answers that came, and takes into the round the other
  // connections' readiness and the tasks that came meanwhile (each user in
  // its turn): one user's burst then holds another's next step for a slice,
  // not for the rest of the round. Zero: after every event (tests).
  std::chrono::microseconds round_slice{1000};
  // Connections beyond this many are reset at once.
  std::size_t max_connections = 4096;
  // The share of max_connections that one user (uid) may hold at once; a
  // user's connection beyond it is reset, so that one user's many idle
  // connections cannot lock the others out. At least one connection per
  // user; 1 or more turns the per-user limit off.
  double per_user_share = 0.25;
  // How long a connection refused past its user's share is held, unread,
  // before its reset. A program reset at once reconnects at once (a burst's
  // client does), and every refusal costs the loops an accept, a netlink
  // question, the reset and the forgetting of its tracked entry: at once, a
  // burst's refusals would take the processor from every other user's
  // connections. Held, each comes back at most once a hold. 0: at once.
  std::chrono::milliseconds refusal_hold{1'000};
  // Refused connections one loop holds at once; those past it are reset at
  // once. Bounds the descriptors that a user past her share makes the relay
  // keep (a held connection is no more than one waiting in the listen queue).
  std::size_t held_refusals = 256;
  // Where failures are reported; syslog (LOG_WARNING) when empty.
  std::function<void(std::string_view)> log;
  // The kernel's notes of which process connected each socket
  // (ConnectRecorder): an owner is taken from its socket's note before any
  // look through /proc (ConnectOwners). None: every owner is looked for
  // through /proc. The relay holds them while it runs.
  std::shared_ptr<const ConnectRecords> connect_records;
};

}  // namespace platform::netfilter
