// The access library: a short, scoped exception to the platform's access
// protection for the calling thread (for example, to write a value under a
// registry key that the platform protects).
//
// An AccessLib owns up to two handles on the platform's hook device and a
// private policy in the access-control engine. The private policy carries two
// rules that make the engine delete it when this process ends and disable its
// rules when the creating thread ends, so no exception outlives its owner.
// Each exception is a rule that lets the calling thread touch one resource;
// the first open exception on a device handle tells the device that one is
// open, the last one closed tells it that none is.
//
// Use: create, add exceptions, do the protected work on the same thread,
// remove them, free. The object is not shared between threads. Nothing is
// logged; the engine's errors show only in the boolean results.
#pragma once

#include <cstdint>
#include <memory>

#include "core/service/access/access_platform.h"
#include "platform/base/ref_ptr.h"
#include "platform/base/win_types.h"
#include "platform/nrvkvga/kvg_control.h"

namespace core::service {

// Creation flags.
inline constexpr DWORD kAccessLibReadWriteDevice = 1;
inline constexpr DWORD kAccessLibSecondDevice = 2;
inline constexpr DWORD kAccessLibControl = 4;

// The hook device's names, tried in this order.
inline constexpr const wchar_t* kHookDeviceName = L"\\\\.\\TRELLSNT";
inline constexpr const wchar_t* kHookDeviceGlobalName = L"\\\\.\\Global\\TRELLSNT";

// Requests to the hook device.
inline constexpr DWORD kHookOpenSecond = 0x9EDB6518;
inline constexpr DWORD kHookOpenReadWrite = 0x9EDBA518;
inline constexpr DWORD kHookCloseSecond = 0x9EDB651C;
inline constexpr DWORD kHookCloseReadWrite = 0x9EDBA51C;
// The identifier that kHookOpenReadWrite carries: GUID text without braces,
// sent as UTF-16 with its terminator (74 bytes).
inline constexpr const char16_t* kHookExceptionIdentifier = u"4b9f8e62-3c1d-4e07-9a55-b1d0c3e7f218";
inline constexpr DWORD kHookExceptionIdentifierBytes = 74;

// Names are formatted into this many characters, terminator included; a
// longer name is cut (a rule's GUID comes from its full key text, never from
// the cut name).
inline constexpr std::size_t kAccessLibNameChars = 128;

struct AccessLib {
  std::unique_ptr<platform::hookdev::HookDevice> readWriteDevice;
  std::int32_t readWriteCount = 0;
  std::unique_ptr<platform::hookdev::HookDevice> secondDevice;
  std::int32_t secondCount = 0;
  platform::RefPtr<NrvKvg::IKvgControl> control;
  GUID controlIdentity{};
  GUID policyGuid{};
  AccessPlatform platform;
};

// A new AccessLib with the parts that `flags` ask for, or null when an asked
// part failed and no part at all could be set up (a partly set up object is
// returned). The first form uses AccessPlatform::System().
AccessLib* AccessLibCreate(DWORD flags);
AccessLib* AccessLibCreate(DWORD flags, const AccessPlatform& platform);

// Lets the calling thread do `operations` on the resource `resource` of the
// match-object type `type` (a registry key also covers the values of the same
// pattern, and a value the key). False for a null object, when the engine
// refused the rule, or when there was neither a control nor a device.
bool AccessLibAddException(AccessLib* lib, DWORD type, const wchar_t* resource, DWORD operations);

// Removes the exception for `resource` (the type is not used).
void AccessLibRemoveException(AccessLib* lib, DWORD type, const wchar_t* resource);

// Closes the device's open exceptions and the handles, deletes the private
// policy, releases the control, lets the engine's library drop what it holds,
// and frees the object. Null is allowed.
void AccessLibFree(AccessLib* lib);

// A control object of the access-control engine for `identity`: the factory
// of the interface "KvgControl3" (with `allowOlder`, then "KvgControl2" and
// "KvgControl"), asked to create a control, then released. 0 with `*control`
// set, or the error of the last step tried with `*control` null.
HRESULT LoadKvgControl(const AccessPlatform& platform, NrvKvg::IKvgControl** control, const GUID& identity,
                       bool allowOlder, const wchar_t* productName);

// The rule GUID of a key text: the MD5 digest of its UTF-16LE bytes without
// the terminator, taken as the GUID's 16 bytes.
GUID KeyTextGuid(std::wstring_view text);

}  // namespace core::service
