// The engine's policy interfaces: a point product builds rules with a rule
// builder, gathers them in a policy builder, and stores the policy with the
// policy manager; the engine then matches every new connection against the
// stored policies.
//
// Matching: enabled policies in ascending priority, equal priorities in the
// order they were first applied; within a policy its rules in order; the
// first enabled rule whose conditions all hold decides, with its action:
//   FW_ACTION_ALLOW                the connection passes, no plug-in is asked
//   FW_ACTION_CALL_PLUGIN          the rule's plug-in decides (fw_plugin.h);
//                                  while it is not registered, the point
//                                  product's notification handler, and
//                                  without one the connection passes
//   FW_ACTION_ASK_POINT_PRODUCT    the point product's notification handler
//                                  decides; without one the connection passes
//   FW_ACTION_ABSORB, FW_ACTION_BLOCK_PACKET
//                                  the connection is held, its data dropped
//   FW_ACTION_BLOCK_AND_RESET_CONNECTION, FW_ACTION_BLOCK_HOST
//                                  the program gets a reset
//   FW_ACTION_CONTINUE             matching goes on with the next rule
// When no rule of a policy decides, its default action does (none: the next
// policy); when no policy decides, the connection passes.
//
// Conditions: of each kind the rule's values without FW_CONDITION_EXCLUDE
// are alternatives (one must hold, when there are any) and its values with
// it are all ruled out; kinds combine with AND. A fact the engine cannot
// learn (an unknown process, an unsigned program) holds no value: it fails an
// alternative and passes an exclusion.
//
// Every object here is reference counted: whoever obtains one owns one
// reference and calls Release once; the object goes with its last reference.
// Builders are not shared between threads; the manager may be. No call
// throws.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"
#include "platform/nrvfire/fw_types.h"

namespace NrvFire {

// Builds one rule at a time. Every call but Reset and CreateRule needs a
// rule created since the last Reset (else FWSTATUS_INVALID_STATE).
class IRuleBuilder {
 public:
  // Forgets the rule in making.
  virtual FWSTATUS Reset() = 0;
  // Begins a rule: enabled, no name, action FW_ACTION_ALLOW, no conditions.
  virtual FWSTATUS CreateRule(const GUID& ruleId) = 0;
  // The rule's name (terminated text, copied; at most kMaxTextChars).
  virtual FWSTATUS SetName(const wchar_t* name) = 0;
  // `enabled` 1: the rule takes part in matching; 0: it is skipped.
  // `reserved` must be 0 (FWSTATUS_NOT_SUPPORTED otherwise).
  virtual FWSTATUS SetRuleFlags(std::uint32_t enabled, std::uint32_t reserved) = 0;
  // The action on a match (see above; FW_ACTION_INVALID, FW_ACTION_REDIRECT
  // and FW_ACTION_JUMP are FWSTATUS_NOT_SUPPORTED). `pluginId` names the
  // plug-in of FW_ACTION_CALL_PLUGIN (ignored otherwise); `decisionSeconds`
  // bounds how long the engine waits for the plug-in's or the point
  // product's pending decision (0: the engine's own bound; the engine's
  // bound caps it).
  virtual FWSTATUS SetAction(FW_ACTION action, const GUID& pluginId, std::uint32_t decisionSeconds) = 0;

  // Conditions. Texts are `length` characters, not necessarily terminated,
  // at most kMaxTextChars; a null text with a length is
  // FWSTATUS_INVALID_PARAMETER. Flags: FW_CONDITION_EXCLUDE or 0.
  //
  // The program's image path, matched without regard to case, "/" and "\"
  // alike: "*" stands for any run within one folder name, "**" for any run
  // across folders, "?" for one character. The text "SYSTEM" names the
  // system itself: connections that no process owns.
  virtual FWSTATUS AddApplicationCondition(const wchar_t* path, std::uint32_t length, std::uint32_t flags) = 0;
  // The user the owning process runs as, as SID text ("S-1-5-18" for root,
  // "S-1-22-1-<uid>" for the others), compared without regard to case.
  virtual FWSTATUS AddUserSidCondition(const wchar_t* sid, std::uint32_t length, std::uint32_t flags) = 0;
  // The signer of the program's image (the subject's common name of its
  // detached signature, when that signature holds against the install's
  // trusted roots), matched like an application path. `reserved` must be 0.
  virtual FWSTATUS AddSignerCondition(const wchar_t* pattern, std::uint32_t length, std::uint32_t flags,
                                      std::uint32_t reserved) = 0;
  // The IP protocol of the connection (FW_PROTOCOL_TCP for every connection
  // this engine sees).
  virtual FWSTATUS AddProtocolCondition(std::uint8_t protocol, std::uint32_t flags) = 0;
  // The way the connection was made (FW_DIRECTION_INBOUND/OUTBOUND).
  virtual FWSTATUS AddDirectionCondition(std::uint32_t direction, std::uint32_t flags) = 0;
  // A local or remote port (FW_PORT_KIND), given in network byte order.
  virtual FWSTATUS AddPortCondition(std::uint32_t kind, std::uint16_t port, std::uint32_t flags) = 0;
  // The remote address within `prefixLength` leading bits of `address`
  // (at most 32 for IPv4, 128 for IPv6); an address of the other version
  // never matches.
  virtual FWSTATUS AddAddressCondition(const FW_ADDRESS& address, std::uint8_t prefixLength,
                                       std::uint32_t flags) = 0;
  virtual ULONG Release() = 0;

  static constexpr std::uint32_t kMaxTextChars = 4096;

 protected:
  ~IRuleBuilder() = default;
};

// Gathers the settings and rules of one policy.
class IPolicyBuilder {
 public:
  // The policy's id and type; only FW_POLICY_TYPE_STREAM is served
  // (FWSTATUS_NOT_SUPPORTED otherwise).
  virtual FWSTATUS SetPolicyId(const GUID& policyId, FW_POLICY_TYPE type) = 0;
  // `enabled` 1 (the default) or 0; `reserved` must be 0.
  virtual FWSTATUS SetPolicyState(std::uint32_t enabled, std::uint32_t reserved) = 0;
  // Lower priorities are matched first; 0 is the default.
  virtual FWSTATUS SetPolicyPriority(std::uint32_t priority) = 0;
  // What decides when none of the policy's rules does: FW_ACTION_INVALID
  // (the default) passes on to the next policy; otherwise one of the rule
  // actions but FW_ACTION_CALL_PLUGIN and FW_ACTION_CONTINUE. `reserved`
  // must be 0.
  virtual FWSTATUS SetPolicyDefaultAction(FW_ACTION action, std::uint32_t reserved) = 0;
  // Appends a copy of the rule in making of `rule` (a builder of this
  // engine). FWSTATUS_ALREADY_EXISTS when the policy has a rule of that id.
  virtual FWSTATUS AddRule(IRuleBuilder* rule) = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IPolicyBuilder() = default;
};

// A stored policy as it was when fetched.
class IPolicy {
 public:
  virtual GUID GetPolicyId() const = 0;
  virtual FW_POLICY_TYPE GetPolicyType() const = 0;
  virtual std::uint32_t GetRuleCount() const = 0;
  // The rule at `index` (0 first); empty name, false or FW_ACTION_INVALID
  // past the last.
  virtual std::wstring GetRuleName(std::uint32_t index) const = 0;
  virtual bool GetRuleId(std::uint32_t index, GUID* ruleId) const = 0;
  virtual FW_ACTION GetRuleAction(std::uint32_t index) const = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IPolicy() = default;
};

// The ids of the stored policies of one type, as they were when fetched.
class IPolicyList {
 public:
  virtual std::uint32_t GetCount() const = 0;
  // FWSTATUS_NOT_FOUND past the last.
  virtual FWSTATUS GetPolicyId(std::uint32_t index, GUID* policyId) const = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IPolicyList() = default;
};

// The stored policies of one point product (IPyrolithControl).
class IPolicyManager {
 public:
  virtual FWSTATUS CreatePolicyBuilder(IPolicyBuilder** builder) = 0;
  virtual FWSTATUS GetRuleBuilder(IRuleBuilder** builder) = 0;
  // Stores the builder's policy (a copy), replacing the point product's
  // stored policy of the same id. FWSTATUS_INVALID_STATE for a builder
  // without a policy id; FWSTATUS_ALREADY_EXISTS when another point product
  // stored a policy of that id.
  virtual FWSTATUS ApplyPolicyBuilder(IPolicyBuilder* builder) = 0;
  // Replaces the stored policy's rule of the same id by a copy of the rule
  // in making of `rule`, or appends it when there is none.
  virtual FWSTATUS UpdatePolicyRule(const GUID& policyId, IRuleBuilder* rule) = 0;
  virtual FWSTATUS DeletePolicy(const GUID& policyId) = 0;
  // The engine's stored policies of `type` (of every point product), in
  // matching order.
  virtual FWSTATUS GetExistingPolicyList(FW_POLICY_TYPE type, IPolicyList** list) = 0;
  virtual FWSTATUS GetExistingPolicy(const GUID& policyId, IPolicy** policy) = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IPolicyManager() = default;
};

}  // namespace NrvFire
