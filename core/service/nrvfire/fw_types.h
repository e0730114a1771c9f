// The firewall engine's numbers and plain value types: call results, the
// actions a plug-in hands back, policy types, and the remote address and
// injection endpoint of a connection as the engine reports them.
#pragma once

#include <cstdint>

namespace NrvFire {

// Result of every engine call and of every plug-in slot: 0 is success.
using FWSTATUS = std::int32_t;
inline constexpr FWSTATUS FWSTATUS_SUCCESS = 0;
// The plug-in has not decided yet and will answer through the sink.
inline constexpr FWSTATUS FWSTATUS_PENDING = 1;
// Generic failure of an engine call (any nonzero value is a failure).
inline constexpr FWSTATUS FWSTATUS_FAILURE = -1;

// What the engine does with a connection or a chunk (IActionHandler::SetAction).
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

// A remote address: IPv4 in the first four bytes in network order (the rest
// zero), IPv6 in all sixteen.
struct FW_ADDRESS {
  std::uint8_t bytes[16] = {};
  std::uint8_t ipVersion = 0;  // FW_IP_VERSION_4 or FW_IP_VERSION_6; 0 when unknown
};

// The five values that name a connection's flow for stream injection. The
// core never reads them; it passes them from IConnection back to the sink
// unchanged.
struct FW_INJECTION_ENDPOINT {
  std::uint64_t flowId = 0;
  std::uint64_t layerId = 0;
  std::uint32_t calloutId = 0;
  std::uint32_t streamFlags = 0;
  std::uint32_t compartmentId = 0;
};

}  // namespace NrvFire
