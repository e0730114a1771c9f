// What the engine keeps of the policies its callers built, and how it
// decides one access against them.
//
// A rule matches an access when one of its target objects matches the object
// (same type, the operation among its operations, its patterns) and every
// actor object matches the actor. A matching rule with the action
// kActionAllow lets the access through whatever else matches; any other
// matching rule denies it. Rules whose target is an ending process or thread
// (kOpTerminated) are not access rules: they say what becomes of their
// policy when that process ends (kActionDeletePolicy) or that thread ends
// (its rules stop applying).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::kvg {

struct Pattern {
  std::wstring text;
  bool excluded = false;
};

struct MatchObject {
  DWORD type = 0;
  std::vector<Pattern> patterns;
  DWORD operations = 0;
  bool matchesId = false;
  DWORD id = 0;
  DWORD idKind = 0;
  std::vector<std::array<DWORD, 3>> settings;
  std::vector<std::array<DWORD, 3>> secondSettings;
};

struct Rule {
  GUID guid{};
  std::wstring name;
  std::array<DWORD, 3> options{};
  std::vector<MatchObject> targets;
  std::vector<MatchObject> actors;
  DWORD action = 0;
};

struct Policy {
  GUID guid{};
  std::wstring name;
  DWORD option = 0;
  std::vector<Rule> rules;
  GUID owner{};  // identity of the control that added it
};

// Who acts: a process (its program in Windows form, as the path map names
// it), one of its threads, and its user.
struct Actor {
  DWORD pid = 0;
  DWORD tid = 0;
  std::wstring program;
  std::uint32_t uid = 0;
};

// What is done to what: a match-object type, one operation bit, and the
// object's name in Windows form.
struct Access {
  DWORD type = 0;
  DWORD operation = 0;
  std::wstring object;
};

// Whether a process and one of its threads still run.
struct Liveness {
  std::function<bool(DWORD pid)> processAlive;
  std::function<bool(DWORD pid, DWORD tid)> threadAlive;
  static Liveness System();
};

// True when the policies deny the access.
bool Denies(const std::vector<Policy>& policies, const Actor& actor, const Access& access, const Liveness& liveness);

// True when a denying rule of an active policy has a target matching the
// object for any of `operations`, whoever the actor: what the engine locks
// down by ownership and modes.
bool IsGuarded(const std::vector<Policy>& policies, DWORD type, const std::wstring& object, DWORD operations,
               const Liveness& liveness);

// True when an allowing rule of an active policy names the object as a
// target of a change (a write or a delete): an open exception.
bool IsExcepted(const std::vector<Policy>& policies, DWORD type, const std::wstring& object,
                const Liveness& liveness);

// True when a denying rule protects the process `program` against writing
// or ending it.
bool IsProtectedProcess(const std::vector<Policy>& policies, const std::wstring& program, const Liveness& liveness);

}  // namespace platform::kvg
