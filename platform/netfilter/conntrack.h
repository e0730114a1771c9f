// The relay's dealings with connection tracking. Where a connection really
// came from when NAT had to change its source: a redirected connection whose
// (source, relay port) pair was taken already gets a new source port from
// NAT, so the relay's peer is not the program's own endpoint; connection
// tracking keeps the tuple the program sent. And forgetting a connection
// that ended in a reset, so that its tuple's next connection is new.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/netfilter/endpoint.h"

namespace platform::netfilter {

// One direction of a tracked TCP connection.
struct ConntrackTuple {
  Endpoint source;
  Endpoint destination;
  friend bool operator==(const ConntrackTuple&, const ConntrackTuple&) = default;
};

// The original direction of the tracked TCP connection whose reply direction
// runs from `reply_source` to `reply_destination` (for a connection the relay
// accepted: the relay's own endpoint, then its peer). Asks the kernel by
// ctnetlink; where that fails, reads `proc_root`/net/nf_conntrack. None when
// neither knows the connection.
std::optional<ConntrackTuple> OriginalTupleByReply(const Endpoint& reply_source, const Endpoint& reply_destination,
                                                   const std::filesystem::path& proc_root = "/proc");

// Which direction of a tracked connection a tuple names.
enum class TupleSide { kOriginal, kReply };

// Deletes the tracked TCP connection whose `side` is `tuple`, by ctnetlink,
// so that a new connection on the same addresses and ports is tracked (and
// translated) anew. For after a reset: an entry that a reset from its reply
// side closed keeps its address translation for seconds and passes it on
// to a new connection from its original side. True when the entry is gone
// (or was not there); false when the kernel could not be asked.
bool ForgetTrackedConnection(const ConntrackTuple& tuple, TupleSide side);

// The original tuple of the TCP entry with that reply tuple, from the text of
// /proc/net/nf_conntrack ("ipv4 2 tcp 6 ... src= dst= sport= dport= ...
// src= dst= sport= dport= ..."); malformed lines are skipped.
std::optional<ConntrackTuple> FindOriginalInConntrackTable(std::string_view table, const Endpoint& reply_source,
                                                           const Endpoint& reply_destination);

// The original tuple (CTA_TUPLE_ORIG) of one ctnetlink message: a netlink
// header, the nfgenmsg and its attributes. None for anything malformed or
// without that tuple.
std::optional<ConntrackTuple> ParseConntrackMessage(const void* data, std::size_t size);

}  // namespace platform::netfilter
