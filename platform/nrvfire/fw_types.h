// The firewall engine's numbers and plain value types: call results, the
// actions a plug-in hands back, policy types, condition kinds, and the
// remote address and injection endpoint of a connection as the engine
// reports them.
#pragma once

#include <cstdint>

namespace NrvFire {

// Result of every engine call and of every plug-in slot: 0 is success, and
// every value other than 0 and FWSTATUS_PENDING is a failure.
using FWSTATUS = std::int32_t;
inline constexpr FWSTATUS FWSTATUS_SUCCESS = 0;
// The plug-in has not decided yet and will answer through the sink.
inline constexpr FWSTATUS FWSTATUS_PENDING = 1;
// Generic failure (an unexpected condition inside the engine).
inline constexpr FWSTATUS FWSTATUS_FAILURE = -1;
// A null out pointer or object, a bad length, a value out of range.
inline constexpr FWSTATUS FWSTATUS_INVALID_PARAMETER = static_cast<FWSTATUS>(0x80070057u);
// An interface id the engine does not serve, or a value it does not support.
inline constexpr FWSTATUS FWSTATUS_NOT_SUPPORTED = static_cast<FWSTATUS>(0x80004002u);
// No such id (point product, plug-in, policy, rule, connection, process).
inline constexpr FWSTATUS FWSTATUS_NOT_FOUND = static_cast<FWSTATUS>(0x80070490u);
// The id is registered already.
inline constexpr FWSTATUS FWSTATUS_ALREADY_EXISTS = static_cast<FWSTATUS>(0x800700B7u);
// The object is no longer usable: its registration ended, its request was
// completed or given up, its connection was reset or closed.
inline constexpr FWSTATUS FWSTATUS_INVALID_STATE = static_cast<FWSTATUS>(0x8007139Fu);
inline constexpr FWSTATUS FWSTATUS_OUT_OF_MEMORY = static_cast<FWSTATUS>(0x8007000Eu);

// What the engine does with a connection or a chunk.
enum FW_ACTION : std::int32_t {
  FW_ACTION_INVALID = 0,
  FW_ACTION_ALLOW = 1,
  FW_ACTION_ASK_POINT_PRODUCT = 2,
  FW_ACTION_REDIRECT = 3,
  FW_ACTION_ABSORB = 4,
  FW_ACTION_BLOCK_PACKET = 5,
  FW_ACTION_BLOCK_AND_RESET_CONNECTION = 6,
  FW_ACTION_BLOCK_HOST = 7,
  FW_ACTION_CONTINUE = 8,
  FW_ACTION_JUMP = 9,
  FW_ACTION_CALL_PLUGIN = 10,
};

using FW_POLICY_TYPE = std::int32_t;
inline constexpr FW_POLICY_TYPE FW_POLICY_TYPE_STREAM = 4;

inline constexpr std::uint8_t FW_IP_VERSION_4 = 4;
inline constexpr std::uint8_t FW_IP_VERSION_6 = 6;

// Which way a connection was made, or which way a chunk travels: outbound is
// from the local program to the remote end.
enum FW_DIRECTION : std::uint32_t {
  FW_DIRECTION_INBOUND = 1,
  FW_DIRECTION_OUTBOUND = 2,
};

// Which port a port condition compares.
enum FW_PORT_KIND : std::uint32_t {
  FW_PORT_LOCAL = 1,
  FW_PORT_REMOTE = 2,
};

// Flags of a rule condition. Without FW_CONDITION_EXCLUDE a condition names
// a value the rule is for; with it, a value the rule is never for.
inline constexpr std::uint32_t FW_CONDITION_EXCLUDE = 0x1;

// IP protocol numbers that rules name.
inline constexpr std::uint8_t FW_PROTOCOL_TCP = 6;
inline constexpr std::uint8_t FW_PROTOCOL_IPV6_ENCAPSULATION = 41;

// A remote address: IPv4 in the first four bytes in network order (the rest
// zero), IPv6 in all sixteen.
struct FW_ADDRESS {
  std::uint8_t bytes[16] = {};
  std::uint8_t ipVersion = 0;  // FW_IP_VERSION_4 or FW_IP_VERSION_6; 0 when unknown
};

// The five values that name a connection for stream injection. A plug-in
// never reads them; it passes them from IConnection back to the sink
// unchanged, and the engine refuses an endpoint that no longer names a live
// connection of that plug-in.
struct FW_INJECTION_ENDPOINT {
  std::uint64_t flowId = 0;      // the connection's id
  std::uint64_t flowCookie = 0;  // a value the engine drew for the connection
  std::uint16_t localPort = 0;   // host order
  std::uint16_t remotePort = 0;  // host order
  std::uint8_t protocol = 0;     // IP protocol, FW_PROTOCOL_TCP
};

}  // namespace NrvFire
