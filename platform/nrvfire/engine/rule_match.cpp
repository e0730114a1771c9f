#include "platform/nrvfire/engine/rule_match.h"

#include <cwctype>

#include "platform/nrvfire/engine/glob_match.h"
#include "platform/text/ascii_case.h"

namespace platform::nrvfire {
namespace {

// Of one kind (the conditions that `of` takes): some alternative must hold
// when there are alternatives, and no exclusion may hold.
template <typename Condition, typename Holds, typename Of>
bool KindHolds(const std::vector<Condition>& conditions, Holds holds, Of of) {
  bool anyAlternative = false;
  bool alternativeHolds = false;
  for (const Condition& condition : conditions) {
    if (!of(condition)) continue;
    if (condition.exclude) {
      if (holds(condition)) return false;
    } else {
      anyAlternative = true;
      if (!alternativeHolds && holds(condition)) alternativeHolds = true;
    }
  }
  return !anyAlternative || alternativeHolds;
}

template <typename Condition, typename Holds>
bool KindHolds(const std::vector<Condition>& conditions, Holds holds) {
  return KindHolds(conditions, holds, [](const Condition&) { return true; });
}

bool ApplicationHolds(const std::wstring& pattern, const FlowFacts& facts) {
  if (platform::text::EqualsNoCase(pattern, L"SYSTEM")) return !facts.hasProcess;
  if (!facts.hasProcess || facts.imagePath.empty()) return false;
  return WildcardMatch(pattern, facts.imagePath);
}

}  // namespace

const std::wstring& FlowFacts::Signer() {
  if (!m_signer) m_signer = m_signerSource ? m_signerSource() : std::wstring();
  return *m_signer;
}

bool AddressInPrefix(const NrvFire::FW_ADDRESS& address, const NrvFire::FW_ADDRESS& network,
                     std::uint8_t prefixLength) {
  if (address.ipVersion != network.ipVersion) return false;
  const unsigned maxBits = network.ipVersion == NrvFire::FW_IP_VERSION_4 ? 32 : 128;
  if (network.ipVersion != NrvFire::FW_IP_VERSION_4 && network.ipVersion != NrvFire::FW_IP_VERSION_6) return false;
  const unsigned bits = prefixLength > maxBits ? maxBits : prefixLength;
  for (unsigned i = 0; i < bits / 8; ++i) {
    if (address.bytes[i] != network.bytes[i]) return false;
  }
  if (bits % 8 != 0) {
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
    if ((address.bytes[bits / 8] & mask) != (network.bytes[bits / 8] & mask)) return false;
  }
  return true;
}

bool RuleMatches(const Rule& rule, FlowFacts& facts) {
  if (!KindHolds(rule.protocols, [&](const NumberCondition& c) { return c.value == facts.protocol; })) return false;
  if (!KindHolds(rule.directions, [&](const NumberCondition& c) { return c.value == facts.direction; })) return false;
  // Local and remote ports are kinds of their own (read in place: every
  // new connection is matched against every rule).
  for (const auto kind : {NrvFire::FW_PORT_LOCAL, NrvFire::FW_PORT_REMOTE}) {
    const std::uint16_t port = kind == NrvFire::FW_PORT_LOCAL ? facts.localPort : facts.remotePort;
    if (!KindHolds(
            rule.ports, [&](const PortCondition& c) { return c.port == port; },
            [kind](const PortCondition& c) { return c.kind == kind; })) {
      return false;
    }
  }
  if (!KindHolds(rule.addresses, [&](const AddressCondition& c) {
        return AddressInPrefix(facts.remoteAddress, c.address, c.prefixLength);
      })) {
    return false;
  }
  if (!KindHolds(rule.userSids, [&](const TextCondition& c) {
        return !facts.userSid.empty() && platform::text::EqualsNoCase(c.text, facts.userSid);
      })) {
    return false;
  }
  if (!KindHolds(rule.applications, [&](const TextCondition& c) { return ApplicationHolds(c.text, facts); })) {
    return false;
  }
  // Last: the signer is the one fact that costs a signature check.
  return KindHolds(rule.signers, [&](const TextCondition& c) {
    const std::wstring& signer = facts.Signer();
    return !signer.empty() && WildcardMatch(c.text, signer);
  });
}

}  // namespace platform::nrvfire
