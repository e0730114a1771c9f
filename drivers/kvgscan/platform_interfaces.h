// The interfaces of the maker's platform that the scan plug-in meets: the
// descriptor that the platform core driver hands out, its service table, and
// the interface objects whose first word points to a table of operations in
// a fixed slot order. These layouts are shared with the platform's drivers.
#pragma once

#include <cstddef>

#include "drivers/ksupport/platform_descriptor.h"

namespace kvgscan {

using ksupport::ConnectClientFn;
using ksupport::kDescriptorMagic;
using ksupport::kInterfaceVersion;
using ksupport::kQueryDescriptorCode;
using ksupport::PlatformDescriptor;
using ksupport::PlatformServiceTable;
using ksupport::RegisterConnectTableFn;
using ksupport::Slot;
using ksupport::SlotOf;

// Plug-in manager, slot 0: takes a plug-in; non-zero refuses it.
inline constexpr int kManagerAddPlugin = 0;
using ManagerAddPluginFn = NTSTATUS(void* manager, void* plugin);

// Platform connection.
inline constexpr int kConnectionRelease = 0;
inline constexpr int kConnectionConnect = 1;
inline constexpr int kConnectionLetGo = 2;
using ReleaseFn = ULONG(void* self);
using ConnectionConnectFn = BOOLEAN(void* self, const GUID* provider, ULONG zero);
using ConnectionLetGoFn = void(void* self, const GUID* provider, ULONG_PTR cookie, ULONG zero);

// Scanner service provider: its version first, its scan at byte offset 16.
inline constexpr ULONG kScannerServiceVersion = 2;
using ScanFn = LONG(void* store, void* value, ULONG number, ULONG zero);
struct ScannerService {
  ULONG version;
  ULONG reserved;
  void* reserved2;
  ScanFn* scan;
};
static_assert(offsetof(ScannerService, scan) == 16);

// Registration factory provider: creates a registration at byte offset 8.
using CreateRegistrationFn = NTSTATUS(void** registration, ULONG kind, const GUID* first, const GUID* second,
                                      const WCHAR* name);
struct RegistrationFactory {
  void* reserved;
  CreateRegistrationFn* create;
};
static_assert(offsetof(RegistrationFactory, create) == 8);

// Registration object.
inline constexpr int kRegistrationRelease = 1;
inline constexpr int kRegistrationRegister = 17;
inline constexpr int kRegistrationUnregister = 18;
using RegisterScanTableFn = NTSTATUS(void* self, void* scanInterface, ULONG what, ULONG when, ULONG zero);
using UnregisterScanTableFn = NTSTATUS(void* self, void* scanInterface);

// Access request and the objects it hands out.
inline constexpr int kRequestPropertyStore = 17;
inline constexpr int kRequestObject = 19;
inline constexpr int kRequestSecondValue = 20;
inline constexpr int kRequestDecider = 21;
using RequestGetFn = void*(void* self);
inline constexpr int kObjectData = 11;
using ObjectDataFn = NTSTATUS(void* self, const void** data, ULONG* size);
inline constexpr int kStoreLookup = 17;
using StoreLookupFn = BOOLEAN(void* self, const WCHAR* name, ULONG number);
inline constexpr int kDeciderAnswer = 4;
using DeciderFn = BOOLEAN(void* self);

inline constexpr GUID kScannerServiceGuid = {0xB5299417, 0xBA01, 0x4D38, {0x8D, 0x53, 0x5D, 0x28, 0xA7, 0x5A, 0x42, 0x9B}};
inline constexpr GUID kRegistrationFactoryGuid = {
    0xD07F5B20, 0x553C, 0x4539, {0xBB, 0xD3, 0x3E, 0xCD, 0xF2, 0x76, 0xCC, 0x5D}};
inline constexpr GUID kRegistrationFirstGuid = {
    0x449D56AE, 0x8D9A, 0x4D24, {0xA8, 0x55, 0x38, 0x9C, 0x58, 0x61, 0x25, 0x0A}};
inline constexpr GUID kRegistrationSecondGuid = {
    0x0F182D87, 0x79D6, 0x4796, {0xB4, 0x22, 0x7F, 0x8B, 0xB5, 0x4B, 0xDF, 0xD9}};
inline constexpr const WCHAR* kRegistrationName = u"KVG Scan Plugin";
inline constexpr ULONG kRegistrationKind = 3;
inline constexpr ULONG kRegisterWhat = 511;
inline constexpr ULONG kRegisterWhen = 2050;

// The verdict that a request is to be stopped.
inline constexpr ULONG kVerdictBlock = 16;

}  // namespace kvgscan
