// The access-control engine's interfaces, as the platform library
// "nrvkvga.dll" hands them out through its entry point for the interfaces
// "KvgControl3" (and the older names "KvgControl2" and "KvgControl", which
// give the same objects): a factory that makes control objects, and through a
// control the builders of policies, rules and match objects.
//
// Objects are reference counted in the platform's way: whoever obtains one
// (from the entry point, a Get... call or a Build call) owns one reference
// and calls Release when done. The engine keeps what was added to it (a
// policy, a rule) after every reference of the caller is gone; only the
// control's Delete... calls remove it. No call throws; every call returns 0
// on success and an error otherwise.
//
// The numbers passed (types, roles, operations, id kinds, settings, options,
// actions) are the engine's; the constants below name the ones it acts on.
#pragma once

#include "platform/base/win_types.h"

namespace NrvKvg {

inline constexpr const wchar_t* kKvgLibraryName = L"nrvkvga.dll";
inline constexpr const char* kKvgControl3Interface = "KvgControl3";
inline constexpr const char* kKvgControl2Interface = "KvgControl2";
inline constexpr const char* kKvgControlInterface = "KvgControl";
// The library's second export: lets it drop what it holds before it is freed.
inline constexpr const char* kUnloadEntryPointName = "NotComDllUnload";
using UnloadEntryPoint = HRESULT (*)();

// Match-object types.
inline constexpr DWORD kObjectFile = 1;
inline constexpr DWORD kObjectRegistryKey = 2;
inline constexpr DWORD kObjectRegistryValue = 3;
inline constexpr DWORD kObjectProcess = 4;
inline constexpr DWORD kObjectThread = 5;

// Roles of a match object in a rule.
inline constexpr DWORD kRoleActor = 1;
inline constexpr DWORD kRoleTarget = 2;

// Operation bits of a match object.
inline constexpr DWORD kOpRead = 0x1;
inline constexpr DWORD kOpWrite = 0x2;
inline constexpr DWORD kOpExecute = 0x4;
inline constexpr DWORD kOpDelete = 0x8;  // delete a file or key; terminate or signal a process
inline constexpr DWORD kOpTerminated = 0x800;  // the matched process or thread ends

// Id kinds of MatchId.
inline constexpr DWORD kIdThread = 32;
inline constexpr DWORD kIdProcess = 35;

// Rule actions. A rule without an action denies what it matches.
inline constexpr DWORD kActionDeny = 0;
inline constexpr DWORD kActionAllow = 4;  // for a rule on an ending thread: disable the policy's rules
inline constexpr DWORD kActionDeletePolicy = 8;

// The platform's own programs, which a product's rules let through: its
// services, its tray program and its module host (installed under the
// platform's folder).
inline constexpr const wchar_t* kPlatformProcessPatterns[4] = {
    L"**\\NORVANE\\GRANITE\\GRANITESVC.EXE", L"**\\NORVANE\\GRANITE\\GRANITETRAY.EXE",
    L"**\\NORVANE\\GRANITE\\QMXHOST.EXE", L"**\\NORVANE\\GRANITE\\KVGSVC.EXE"};

// Policy options.
inline constexpr DWORD kPolicyPrivate = 4;

// Built objects: only handed back to the builders and the control.
class IKvgMatchObject {
 public:
  virtual ULONG Release() = 0;

 protected:
  ~IKvgMatchObject() = default;
};

class IKvgRule {
 public:
  virtual ULONG Release() = 0;

 protected:
  ~IKvgRule() = default;
};

class IKvgPolicy {
 public:
  virtual ULONG Release() = 0;

 protected:
  ~IKvgPolicy() = default;
};

// Builds one match object at a time: Begin starts a new one (dropping an
// unfinished one), Build hands it out and leaves the builder empty.
class IKvgMatchObjectBuilder {
 public:
  virtual HRESULT Begin(DWORD type) = 0;
  // `kind` is 1; an excluded pattern removes what it matches from the
  // included ones. "**" matches any text, "*" any text without "\".
  virtual HRESULT AddPattern(const wchar_t* pattern, DWORD kind, BOOL excluded) = 0;
  virtual HRESULT SetOperations(DWORD operations, DWORD scope, DWORD reserved) = 0;
  // Matches the one process or thread whose id is `id` (kind kIdProcess or
  // kIdThread).
  virtual HRESULT MatchId(DWORD id, DWORD kind, DWORD reserved) = 0;
  virtual HRESULT SetSetting(DWORD a, DWORD b, DWORD c) = 0;
  virtual HRESULT SetSecondSetting(DWORD a, DWORD b, DWORD c) = 0;
  virtual HRESULT Build(IKvgMatchObject** object) = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IKvgMatchObjectBuilder() = default;
};

class IKvgRuleBuilder {
 public:
  virtual HRESULT Begin() = 0;
  virtual HRESULT SetGuid(const GUID& guid) = 0;
  virtual HRESULT SetName(const wchar_t* name) = 0;
  virtual HRESULT SetRuleOptions(DWORD a, DWORD b, DWORD c) = 0;
  // Adds a copy of `object` on the side `role` (kRoleActor, kRoleTarget).
  virtual HRESULT AddMatchObject(IKvgMatchObject* object, DWORD role) = 0;
  virtual HRESULT SetAction(DWORD action) = 0;
  virtual HRESULT Build(IKvgRule** rule) = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IKvgRuleBuilder() = default;
};

class IKvgPolicyBuilder {
 public:
  virtual HRESULT Begin() = 0;
  virtual HRESULT SetGuid(const GUID& guid) = 0;
  virtual HRESULT SetName(const wchar_t* name) = 0;
  virtual HRESULT SetOption(DWORD option) = 0;
  virtual HRESULT AddRule(IKvgRule* rule) = 0;
  virtual HRESULT Build(IKvgPolicy** policy) = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IKvgPolicyBuilder() = default;
};

// One caller's handle on the engine, under the identity it was made with.
class IKvgControl {
 public:
  virtual HRESULT GetPolicyBuilder(IKvgPolicyBuilder** builder) = 0;
  virtual HRESULT GetRuleBuilder(IKvgRuleBuilder** builder) = 0;
  virtual HRESULT GetMatchObjectBuilder(IKvgMatchObjectBuilder** builder) = 0;
  // Adds the policy with its rules; a policy of the same GUID is replaced.
  virtual HRESULT AddPolicy(IKvgPolicy* policy) = 0;
  virtual HRESULT AddRuleToPolicy(IKvgRule* rule, const GUID& policy, DWORD flags) = 0;
  virtual HRESULT DeleteRuleFromPolicy(const GUID& policy, const GUID& rule) = 0;
  virtual HRESULT DeletePolicy(const GUID& policy, DWORD flags) = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IKvgControl() = default;
};

// The object of the interfaces above.
class IKvgControlFactory {
 public:
  // A control for the caller `identity`; `productName` may be null.
  virtual HRESULT CreateControl(IKvgControl** control, const GUID& identity, const wchar_t* productName) = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IKvgControlFactory() = default;
};

}  // namespace NrvKvg
