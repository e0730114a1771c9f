// Whether a rule's conditions hold for one connection (the combination of
// conditions is described in platform/nrvfire/fw_policy.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/nrvfire/engine/policy_model.h"
#include "platform/nrvfire/fw_types.h"

namespace platform::nrvfire {

// What rules may ask about a connection. The signer is learnt on first
// need only, since learning it checks a signature.
class FlowFacts {
 public:
  NrvFire::FW_DIRECTION direction = NrvFire::FW_DIRECTION_OUTBOUND;
  std::uint8_t protocol = NrvFire::FW_PROTOCOL_TCP;
  std::uint16_t localPort = 0;   // host order
  std::uint16_t remotePort = 0;  // host order
  NrvFire::FW_ADDRESS remoteAddress;
  // No owning process: the system's own connection.
  bool hasProcess = false;
  // The texts are the flow's own, viewed for one evaluation: the facts do
  // not outlive them.
  std::wstring_view imagePath;
  // Empty when unknown.
  std::wstring_view userSid;

  void SetSignerSource(std::function<std::wstring()> source) { m_signerSource = std::move(source); }
  const std::wstring& Signer();

 private:
  std::function<std::wstring()> m_signerSource;
  std::optional<std::wstring> m_signer;
};

bool RuleMatches(const Rule& rule, FlowFacts& facts);

// Whether `address` lies within the first `prefixLength` bits of `network`
// (same IP version only).
bool AddressInPrefix(const NrvFire::FW_ADDRESS& address, const NrvFire::FW_ADDRESS& network,
                     std::uint8_t prefixLength);

}  // namespace platform::nrvfire
