// The engine's stored form of policies and rules, as the builders
// (policy_objects.h) make them and the policy store matches them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/nrvfire/fw_types.h"

namespace platform::nrvfire {

struct TextCondition {
  std::wstring text;
  bool exclude = false;
};

struct NumberCondition {
  std::uint32_t value = 0;
  bool exclude = false;
};

struct PortCondition {
  NrvFire::FW_PORT_KIND kind = NrvFire::FW_PORT_REMOTE;
  std::uint16_t port = 0;  // host order
  bool exclude = false;
};

struct AddressCondition {
  NrvFire::FW_ADDRESS address;
  std::uint8_t prefixLength = 0;
  bool exclude = false;
};

struct Rule {
  GUID id{};
  std::wstring name;
  bool enabled = true;
  NrvFire::FW_ACTION action = NrvFire::FW_ACTION_ALLOW;
  GUID pluginId{};
  std::uint32_t decisionSeconds = 0;
  std::vector<TextCondition> applications;
  std::vector<TextCondition> userSids;
  std::vector<TextCondition> signers;
  std::vector<NumberCondition> protocols;
  std::vector<NumberCondition> directions;
  std::vector<PortCondition> ports;
  std::vector<AddressCondition> addresses;
};

struct Policy {
  GUID id{};
  NrvFire::FW_POLICY_TYPE type = NrvFire::FW_POLICY_TYPE_STREAM;
  bool enabled = true;
  std::uint32_t priority = 0;
  NrvFire::FW_ACTION defaultAction = NrvFire::FW_ACTION_INVALID;
  std::vector<Rule> rules;
};

// Whether `action` may be a rule's action (see fw_policy.h).
bool IsRuleAction(NrvFire::FW_ACTION action);
// Whether `action` decides a connection by itself: allow, absorb, the
// blocks.
bool IsFinalAction(NrvFire::FW_ACTION action);
// "FW_ACTION_ALLOW" and so on; "FW_ACTION_<n>" for unknown numbers.
std::string ActionName(NrvFire::FW_ACTION action);

}  // namespace platform::nrvfire
