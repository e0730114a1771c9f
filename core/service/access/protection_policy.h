// The suite's access-control policy "policy 1": its identities and its rules
// (the suite's files, its registry keys and values, its two service
// processes, and the values every program may read), as steps for the
// engine's builders. The steps of a match object
// are given in the order the builders are called.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace core::service {

inline constexpr const wchar_t* kProtectionProductName = L"ksd";
inline constexpr GUID kProtectionControlIdentity = {
    0x5568F590, 0xAF04, 0x4860, {0xAE, 0xB2, 0x98, 0x98, 0xA6, 0x07, 0xF0, 0x96}};
inline constexpr GUID kProtectionPolicyGuid = {
    0xDE372068, 0x5A68, 0x49A9, {0xB2, 0x3E, 0xD1, 0x71, 0x21, 0x7C, 0x47, 0xB2}};
inline constexpr const wchar_t* kProtectionPolicyName = L"policy 1";

// One builder call on a match object.
struct MatchStep {
  enum class Kind { kInclude, kExclude, kOperations, kSetting, kSecondSetting };
  Kind kind;
  std::wstring pattern;  // kInclude, kExclude
  DWORD a = 0, b = 0, c = 0;  // the three numbers of the others
};

struct MatchObjectSpec {
  DWORD type;
  DWORD role;
  std::vector<MatchStep> steps;
};

struct RuleSpec {
  GUID guid;
  const wchar_t* name;
  DWORD optionA, optionB, optionC;
  std::vector<MatchObjectSpec> objects;
  // Set only when not 0 (a rule without an action denies what it matches).
  DWORD action = 0;
};

// The rules, in the order they are added to the policy: the three that
// guard, then the one that lets every program read the few values the
// socket filter in a member's programs reads (whether provider mode is on,
// where the client is installed, the denied page): those are read, never
// changed, by programs that are not the suite's.
const std::vector<RuleSpec>& ProtectionRules();

}  // namespace core::service
