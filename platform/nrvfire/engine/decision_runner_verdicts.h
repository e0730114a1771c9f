// The connect verdicts the decision runner's parts share: the flow passed
// on where it was going, and what an action set on a connect request makes
// of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/nrvfire/engine/flow.h"
#include "platform/nrvfire/engine/journal.h"
#include "platform/nrvfire/fw_types.h"
#include "platform/text/codec.h"

namespace platform::nrvfire {

inline std::string Utf8Value(std::wstring_view text) { return JournalValue(platform::text::WideToUtf8(text)); }

inline FlowVerdict PassTo(const Flow& flow) {
  FlowVerdict verdict;
  verdict.target = flow.info.remoteAddress;
  verdict.targetPort = flow.info.remotePort;
  return verdict;
}

// The flow sent elsewhere by its plug-in.
inline FlowVerdict RedirectedTo(const Flow& flow, const NrvFire::FW_ADDRESS& target, std::uint16_t port) {
  FlowVerdict verdict = PassTo(flow);
  verdict.target = target;
  verdict.targetPort = port;
  verdict.redirected = true;
  return verdict;
}

// What an action set on a connect request makes of the connection.
inline FlowVerdict FromConnectAction(const Flow& flow, NrvFire::FW_ACTION action) {
  FlowVerdict verdict = PassTo(flow);
  switch (action) {
    case NrvFire::FW_ACTION_ABSORB:
    case NrvFire::FW_ACTION_BLOCK_PACKET:
      verdict.kind = FlowVerdict::Kind::kAbsorb;
      break;
    case NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION:
    case NrvFire::FW_ACTION_BLOCK_HOST:
      verdict.kind = FlowVerdict::Kind::kReset;
      break;
    default:
      break;
  }
  return verdict;
}

inline bool Blocks(NrvFire::FW_ACTION action) {
  return action == NrvFire::FW_ACTION_ABSORB || action == NrvFire::FW_ACTION_BLOCK_PACKET ||
         action == NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION || action == NrvFire::FW_ACTION_BLOCK_HOST;
}

}  // namespace platform::nrvfire
