#include "core/service/access/access_lib.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/base/ref_ptr.h"
#include "platform/crypto/md5.h"
#include "platform/text/codec.h"
#include "platform/text/random_bytes.h"
#include "platform/text/wformat.h"

namespace core::service {
namespace {

using platform::hookdev::DeviceAccess;
using platform::hookdev::HookDevice;

template <typename... A>
std::wstring FormatName(std::wstring_view format, const A&... args) {
  return platform::text::FormatWN(kAccessLibNameChars - 1, format, args...);
}

std::unique_ptr<HookDevice> OpenDevice(const AccessPlatform& platform, DeviceAccess access) {
  if (!platform.openDevice) return nullptr;
  auto device = platform.openDevice(kHookDeviceName, access);
  if (!device) device = platform.openDevice(kHookDeviceGlobalName, access);
  return device;
}

bool NewUuid(GUID* guid) {
  if (!platform::text::FillRandomBytes(guid, sizeof(*guid))) return false;
  guid->Data3 = static_cast<WORD>((guid->Data3 & 0x0FFF) | 0x4000);
  guid->Data4[0] = static_cast<BYTE>((guid->Data4[0] & 0x3F) | 0x80);
  return true;
}

// A rule that acts when the process or thread `id` ends: any process as the
// actor, the one process or thread as the target.
bool AddEndRule(AccessLib* lib, NrvKvg::IKvgRuleBuilder* rules, NrvKvg::IKvgMatchObjectBuilder* objects,
                const std::wstring& name, DWORD targetType, DWORD id, DWORD idKind, DWORD action) {
  rules->Begin();
  rules->SetName(name.c_str());
  rules->SetGuid(KeyTextGuid(name));
  {
    platform::RefPtr<NrvKvg::IKvgMatchObject> actor;
    objects->Begin(NrvKvg::kObjectProcess);
    objects->AddPattern(L"*", 1, FALSE);
    objects->Build(actor.Receive());
    rules->AddMatchObject(actor.Get(), NrvKvg::kRoleActor);
  }
  {
    platform::RefPtr<NrvKvg::IKvgMatchObject> target;
    objects->Begin(targetType);
    objects->MatchId(id, idKind, 0);
    objects->SetOperations(NrvKvg::kOpTerminated, 11, 0);
    objects->Build(target.Receive());
    rules->AddMatchObject(target.Get(), NrvKvg::kRoleTarget);
  }
  rules->SetRuleOptions(0, 1, 0);
  rules->SetAction(action);
  platform::RefPtr<NrvKvg::IKvgRule> rule;
  if (rules->Build(rule.Receive()) != 0 || !rule) return false;
  return lib->control->AddRuleToPolicy(rule.Get(), lib->policyGuid, 1) == 0;
}

// The private policy and its two end rules; false at the first failure.
bool SetUpPrivatePolicy(AccessLib* lib, DWORD processId, DWORD threadId) {
  platform::RefPtr<NrvKvg::IKvgPolicyBuilder> policies;
  platform::RefPtr<NrvKvg::IKvgRuleBuilder> rules;
  platform::RefPtr<NrvKvg::IKvgMatchObjectBuilder> objects;
  if (lib->control->GetPolicyBuilder(policies.Receive()) != 0 || !policies) return false;
  policies->Begin();
  policies->SetName(FormatName(L"accesslib policy %x:%x", processId, threadId).c_str());
  policies->SetGuid(lib->policyGuid);
  policies->SetOption(NrvKvg::kPolicyPrivate);
  {
    platform::RefPtr<NrvKvg::IKvgPolicy> policy;
    if (policies->Build(policy.Receive()) != 0 || !policy) return false;
    if (lib->control->AddPolicy(policy.Get()) != 0) return false;
  }
  if (lib->control->GetRuleBuilder(rules.Receive()) != 0 || !rules) return false;
  if (lib->control->GetMatchObjectBuilder(objects.Receive()) != 0 || !objects) return false;
  const std::wstring processRule =
      FormatName(L"al delete policy on terminate process 0x%x (%d) rule", processId, processId);
  if (!AddEndRule(lib, rules.Get(), objects.Get(), processRule, NrvKvg::kObjectProcess, processId, NrvKvg::kIdProcess,
                  NrvKvg::kActionDeletePolicy)) {
    return false;
  }
  const std::wstring threadRule = FormatName(L"al disable rules on terminate thread 0x%x (%d) rule", threadId, threadId);
  return AddEndRule(lib, rules.Get(), objects.Get(), threadRule, NrvKvg::kObjectThread, threadId, NrvKvg::kIdThread,
                    NrvKvg::kActionAllow);
}

// The exception rule for `resource`, added to the private policy.
bool AddExceptionRule(AccessLib* lib, DWORD type, const wchar_t* resource, DWORD operations) {
  platform::RefPtr<NrvKvg::IKvgRuleBuilder> rules;
  platform::RefPtr<NrvKvg::IKvgMatchObjectBuilder> objects;
  if (lib->control->GetRuleBuilder(rules.Receive()) != 0 || !rules) return false;
  if (lib->control->GetMatchObjectBuilder(objects.Receive()) != 0 || !objects) return false;
  const DWORD processId = lib->platform.processId ? lib->platform.processId() : 0;
  const DWORD threadId = lib->platform.threadId ? lib->platform.threadId() : 0;
  rules->Begin();
  rules->SetName(FormatName(L"al exception rule %x:%x res %s", processId, threadId, resource).c_str());
  rules->SetGuid(KeyTextGuid(resource));
  auto addTarget = [&](DWORD targetType) {
    platform::RefPtr<NrvKvg::IKvgMatchObject> target;
    objects->Begin(targetType);
    objects->AddPattern(resource, 1, FALSE);
    objects->SetOperations(operations, 11, 0);
    objects->Build(target.Receive());
    rules->AddMatchObject(target.Get(), NrvKvg::kRoleTarget);
  };
  addTarget(type);
  if (type == NrvKvg::kObjectRegistryKey) addTarget(NrvKvg::kObjectRegistryValue);
  if (type == NrvKvg::kObjectRegistryValue) addTarget(NrvKvg::kObjectRegistryKey);
  {
    platform::RefPtr<NrvKvg::IKvgMatchObject> actor;
    objects->Begin(NrvKvg::kObjectProcess);
    objects->MatchId(threadId, NrvKvg::kIdThread, 0);
    objects->Build(actor.Receive());
    rules->AddMatchObject(actor.Get(), NrvKvg::kRoleActor);
  }
  rules->SetRuleOptions(63, 0, 0);
  rules->SetAction(NrvKvg::kActionAllow);
  platform::RefPtr<NrvKvg::IKvgRule> rule;
  if (rules->Build(rule.Receive()) != 0 || !rule) return false;
  return lib->control->AddRuleToPolicy(rule.Get(), lib->policyGuid, 1) == 0;
}

}  // namespace

GUID KeyTextGuid(std::wstring_view text) {
  const std::string bytes = platform::text::WideToUtf16Le(text);
  platform::crypto::Md5Context md5;
  md5.Update(bytes.data(), bytes.size());
  const platform::crypto::Md5Digest digest = md5.Finish();
  GUID guid;
  static_assert(sizeof(guid) == platform::crypto::kMd5DigestSize);
  std::memcpy(&guid, digest.data(), sizeof(guid));
  return guid;
}

HRESULT LoadKvgControl(const AccessPlatform& platform, NrvKvg::IKvgControl** control, const GUID& identity,
                       bool allowOlder, const wchar_t* productName) {
  if (control == nullptr) return E_POINTER;
  *control = nullptr;
  if (!platform.getInterface) return E_FAIL;
  const char* names[] = {NrvKvg::kKvgControl3Interface, NrvKvg::kKvgControl2Interface, NrvKvg::kKvgControlInterface};
  const int tries = allowOlder ? 3 : 1;
  HRESULT result = E_FAIL;
  void* object = nullptr;
  for (int i = 0; i < tries; ++i) {
    object = nullptr;
    result = platform.getInterface(NrvKvg::kKvgLibraryName, names[i], &object);
    if (result == 0 && object != nullptr) break;
    if (result == 0) result = E_FAIL;
  }
  if (result != 0) return result;
  const platform::RefPtr<NrvKvg::IKvgControlFactory> factory(static_cast<NrvKvg::IKvgControlFactory*>(object));
  platform::RefPtr<NrvKvg::IKvgControl> created;
  result = factory->CreateControl(created.Receive(), identity, productName);
  if (result == 0 && !created) result = E_FAIL;
  if (result == 0) *control = created.Detach();
  return result;
}

AccessLib* AccessLibCreate(DWORD flags) { return AccessLibCreate(flags, AccessPlatform::System()); }

AccessLib* AccessLibCreate(DWORD flags, const AccessPlatform& platform) {
  const DWORD processId = platform.processId ? platform.processId() : 0;
  const DWORD threadId = platform.threadId ? platform.threadId() : 0;
  auto* lib = new (std::nothrow) AccessLib;
  if (lib == nullptr) return nullptr;
  lib->platform = platform;
  bool error = false;
  if ((flags & kAccessLibReadWriteDevice) != 0) {
    lib->readWriteDevice = OpenDevice(platform, DeviceAccess::kReadWrite);
    if (!lib->readWriteDevice) error = true;
  }
  if ((flags & kAccessLibSecondDevice) != 0) {
    lib->secondDevice = OpenDevice(platform, DeviceAccess::kRead);
    if (!lib->secondDevice) lib->secondDevice = OpenDevice(platform, DeviceAccess::kReadWrite);
    if (!lib->secondDevice) error = true;
  }
  if ((flags & kAccessLibControl) != 0) {
    if (!NewUuid(&lib->controlIdentity) || !NewUuid(&lib->policyGuid)) {
      error = true;
    } else if (LoadKvgControl(platform, lib->control.Receive(), lib->controlIdentity, true, nullptr) != 0) {
      error = true;
    } else if (!SetUpPrivatePolicy(lib, processId, threadId)) {
      error = true;
    }
  }
  if (error && !lib->readWriteDevice && !lib->secondDevice && !lib->control) {
    AccessLibFree(lib);
    return nullptr;
  }
  return lib;
}

bool AccessLibAddException(AccessLib* lib, DWORD type, const wchar_t* resource, DWORD operations) {
  if (lib == nullptr) return false;
  if (resource == nullptr) resource = L"";
  bool result = false;
  if (lib->control) {
    if (!AddExceptionRule(lib, type, resource, operations)) return false;
    result = true;
  }
  if (lib->secondDevice) {
    result = true;
    if (lib->secondCount == 0) result = lib->secondDevice->Control(kHookOpenSecond, nullptr, 0);
    ++lib->secondCount;
  }
  if (lib->readWriteDevice) {
    result = true;
    if (lib->readWriteCount == 0) {
      result = lib->readWriteDevice->Control(kHookOpenReadWrite, kHookExceptionIdentifier,
                                             kHookExceptionIdentifierBytes);
    }
    ++lib->readWriteCount;
  }
  return result;
}

void AccessLibRemoveException(AccessLib* lib, DWORD, const wchar_t* resource) {
  if (lib == nullptr) return;
  if (resource == nullptr) resource = L"";
  if (lib->control) lib->control->DeleteRuleFromPolicy(lib->policyGuid, KeyTextGuid(resource));
  if (lib->readWriteDevice) {
    if (lib->readWriteCount-- == 1) lib->readWriteDevice->Control(kHookCloseReadWrite, nullptr, 0);
  }
  if (lib->secondDevice) {
    if (lib->secondCount-- == 1) lib->secondDevice->Control(kHookCloseSecond, nullptr, 0);
  }
}

void AccessLibFree(AccessLib* lib) {
  if (lib == nullptr) return;
  if (lib->readWriteDevice) {
    if (lib->readWriteCount != 0) lib->readWriteDevice->Control(kHookCloseReadWrite, nullptr, 0);
    lib->readWriteDevice.reset();
  }
  if (lib->secondDevice) {
    if (lib->secondCount != 0) lib->secondDevice->Control(kHookCloseSecond, nullptr, 0);
    lib->secondDevice.reset();
  }
  if (lib->control) {
    lib->control->DeletePolicy(lib->policyGuid, 0);
    lib->control.Reset();
    if (lib->platform.unloadKvgLibrary) lib->platform.unloadKvgLibrary();
  }
  delete lib;
}

}  // namespace core::service
