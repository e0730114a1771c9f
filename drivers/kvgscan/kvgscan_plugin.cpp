#include "drivers/kvgscan/kvgscan_plugin.h"

#include <cstddef>
#include <cstring>

#include "drivers/kvgscan/scan_request_data.h"
#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/wide_string.h"

namespace kvgscan {
namespace {

constexpr int kUnloadWaitSteps = 1000;
constexpr LONGLONG kUnloadWaitStep = -50 * 10000;  // 50 ms, relative

void (*g_unloadCompletion)() = nullptr;

template <std::size_t Offset>
KvgScanPlugin* FromInterface(void* iface) {
  return reinterpret_cast<KvgScanPlugin*>(static_cast<char*>(iface) - Offset);
}
KvgScanPlugin* FromMain(void* iface) { return FromInterface<offsetof(KvgScanPlugin, mainTable)>(iface); }
KvgScanPlugin* FromConnect(void* iface) { return FromInterface<offsetof(KvgScanPlugin, connectTable)>(iface); }
KvgScanPlugin* FromScan(void* iface) { return FromInterface<offsetof(KvgScanPlugin, scanTable)>(iface); }

void LockExclusive(PluginLock& lock) {
  KeEnterCriticalRegion();
  ExAcquireResourceExclusiveLite(&lock.resource, kTrue);
  lock.exclusiveOwner = PsGetCurrentThread();
  ++lock.recursion;
}

void UnlockExclusive(PluginLock& lock) {
  if (--lock.recursion == 0) lock.exclusiveOwner = nullptr;
  ExReleaseResourceLite(&lock.resource);
  KeLeaveCriticalRegion();
}

// ---- main table ----
LONG MainAddRef(void* self) { return PluginAddRef(FromMain(self)); }
LONG MainRelease(void* self) { return PluginRelease(FromMain(self)); }

void MainUnload(void* self) {
  KvgScanPlugin* plugin = FromMain(self);
  DeactivatePlugin(plugin);
  LARGE_INTEGER step;
  step.QuadPart = kUnloadWaitStep;
  for (int i = 0; i < kUnloadWaitSteps && InterlockedRead(&plugin->referenceCount) != 1; ++i) {
    KeDelayExecutionThread(KernelMode, kFalse, &step);
  }
  plugin->unloaded = kTrue;
  if (PluginRelease(plugin) != 0) {
    DbgPrint("kvgscan: the plug-in is still referenced after the unload wait; the driver stays until it is released\n");
  }
}

NTSTATUS MainQueryInformation(void*, ULONG informationClass, void* buffer, ULONG size, ULONG* written) {
  if (informationClass != 0) return STATUS_NOT_IMPLEMENTED;
  return KvgScanQueryVersion(buffer, size, written);
}

void MainNothing(void*) {}

// ---- connect table ----
void TryRegister(KvgScanPlugin* plugin) {
  if (plugin->registration == nullptr || plugin->scanner == nullptr || plugin->registered) return;
  auto* add = SlotOf<RegisterScanTableFn>(plugin->registration, kRegistrationRegister);
  if (add(plugin->registration, ScanInterface(plugin), kRegisterWhat, kRegisterWhen, 0) == 0) {
    plugin->registered = kTrue;
  }
}

void LetGo(KvgScanPlugin* plugin, const GUID* provider, ULONG_PTR cookie) {
  if (plugin->connection != nullptr) {
    SlotOf<ConnectionLetGoFn>(plugin->connection, kConnectionLetGo)(plugin->connection, provider, cookie, 0);
  }
}

void ProviderRemoved(void* self, const GUID* provider, ULONG_PTR cookie) {
  KvgScanPlugin* plugin = FromConnect(self);
  if (provider == nullptr) return;
  if (*provider == kScannerServiceGuid) {
    LockExclusive(plugin->lock);
    plugin->scanner = nullptr;
    UnlockExclusive(plugin->lock);
    LetGo(plugin, provider, cookie);
  } else if (*provider == kRegistrationFactoryGuid) {
    if (plugin->registration != nullptr) {
      if (plugin->registered) {
        SlotOf<UnregisterScanTableFn>(plugin->registration, kRegistrationUnregister)(plugin->registration,
                                                                                     ScanInterface(plugin));
      }
      SlotOf<ReleaseFn>(plugin->registration, kRegistrationRelease)(plugin->registration);
      plugin->registration = nullptr;
      // A registration offered again later registers the handler anew.
      plugin->registered = kFalse;
    }
    LetGo(plugin, provider, cookie);
  }
}

void ProviderAnnounced(void* self, const GUID* provider, ULONG flag) {
  KvgScanPlugin* plugin = FromConnect(self);
  if (provider == nullptr || flag != 0 || !plugin->active || plugin->connection == nullptr) return;
  bool wanted = (*provider == kScannerServiceGuid && plugin->scanner == nullptr) ||
                (*provider == kRegistrationFactoryGuid && plugin->registration == nullptr);
  if (wanted) SlotOf<ConnectionConnectFn>(plugin->connection, kConnectionConnect)(plugin->connection, provider, 0);
}

void ProviderConnected(void* self, const GUID* provider, ULONG_PTR cookie, void*, void* object) {
  KvgScanPlugin* plugin = FromConnect(self);
  if (provider == nullptr) return;
  if (*provider == kScannerServiceGuid) {
    auto* scanner = static_cast<ScannerService*>(object);
    if (scanner != nullptr && scanner->version == kScannerServiceVersion && scanner->scan != nullptr) {
      LockExclusive(plugin->lock);
      plugin->scanner = scanner;
      UnlockExclusive(plugin->lock);
      TryRegister(plugin);
    } else {
      LetGo(plugin, provider, cookie);
    }
  } else if (*provider == kRegistrationFactoryGuid) {
    auto* factory = static_cast<RegistrationFactory*>(object);
    if (plugin->registration == nullptr && factory != nullptr && factory->create != nullptr) {
      factory->create(&plugin->registration, kRegistrationKind, &kRegistrationFirstGuid, &kRegistrationSecondGuid,
                      kRegistrationName);
    }
    TryRegister(plugin);
  }
}

// ---- scan table ----
void ScanNothing(void*) {}

const Slot kMainTable[] = {
    reinterpret_cast<Slot>(&MainAddRef),           reinterpret_cast<Slot>(&MainRelease),
    reinterpret_cast<Slot>(&MainUnload),           reinterpret_cast<Slot>(&MainQueryInformation),
    reinterpret_cast<Slot>(&MainQueryInformation), reinterpret_cast<Slot>(&MainNothing),
};
const Slot kConnectTable[] = {
    reinterpret_cast<Slot>(&ProviderRemoved),
    reinterpret_cast<Slot>(&ProviderAnnounced),
    reinterpret_cast<Slot>(&ProviderConnected),
};
const Slot kScanTable[] = {
    reinterpret_cast<Slot>(&ScanNothing),
    reinterpret_cast<Slot>(&KvgScanRequest),
};

}  // namespace

KvgScanPlugin* CreatePlugin(void* manager) {
  auto* plugin = static_cast<KvgScanPlugin*>(ksupport::DefaultAllocate(sizeof(KvgScanPlugin)));
  if (plugin == nullptr) return nullptr;
  std::memset(plugin, 0, sizeof *plugin);
  plugin->mainTable = kMainTable;
  plugin->connectTable = kConnectTable;
  plugin->scanTable = kScanTable;
  plugin->referenceCount = 1;
  plugin->manager = manager;
  ExInitializeResourceLite(&plugin->lock.resource);
  plugin->active = kTrue;
  return plugin;
}

LONG PluginAddRef(KvgScanPlugin* plugin) { return InterlockedIncrement(&plugin->referenceCount); }

LONG PluginRelease(KvgScanPlugin* plugin) {
  LONG count = InterlockedDecrement(&plugin->referenceCount);
  if (count == 0) {
    const bool unloaded = plugin->unloaded != kFalse;
    ExDeleteResourceLite(&plugin->lock.resource);
    ksupport::DefaultFree(plugin);
    if (unloaded && g_unloadCompletion != nullptr) g_unloadCompletion();
  }
  return count;
}

void DeactivatePlugin(KvgScanPlugin* plugin) {
  plugin->active = kFalse;
  if (plugin->connection != nullptr) {
    void* connection = plugin->connection;
    plugin->connection = nullptr;
    SlotOf<ReleaseFn>(connection, kConnectionRelease)(connection);
  }
}

NTSTATUS KvgScanQueryVersion(void* buffer, ULONG size, ULONG* written) {
  constexpr ULONG kTextOffset = 30;
  if (buffer == nullptr || size < 32 || written == nullptr) return STATUS_INVALID_PARAMETER;
  auto* out = static_cast<UCHAR*>(buffer);
  const ULONG header[2] = {4, 4};
  std::memcpy(out, header, sizeof header);
  std::memset(out + sizeof header, 0, kTextOffset - sizeof header);
  SIZE_T room = (size - kTextOffset) / sizeof(WCHAR);  // characters, with the terminator
  SIZE_T chars = ksupport::WideLength(kVersionText);
  if (chars > room - 1) chars = room - 1;
  std::memcpy(out + kTextOffset, kVersionText, chars * sizeof(WCHAR));
  const WCHAR terminator = 0;
  std::memcpy(out + kTextOffset + chars * sizeof(WCHAR), &terminator, sizeof terminator);
  *written = static_cast<ULONG>(32 + 2 * chars);
  return STATUS_SUCCESS;
}

void KvgScanRequest(void* scanInterface, void* request, ULONG* verdict, ULONG* flag) {
  if (verdict != nullptr) *verdict = 0;
  if (flag != nullptr) *flag = 0;
  if (scanInterface == nullptr || request == nullptr || verdict == nullptr) return;
  KvgScanPlugin* plugin = FromScan(scanInterface);
  KeEnterCriticalRegion();
  ExAcquireResourceSharedLite(&plugin->lock.resource, kTrue);
  if (ScannerService* scanner = plugin->scanner) {
    void* object = SlotOf<RequestGetFn>(request, kRequestObject)(request);
    const void* data = nullptr;
    ULONG size = 0;
    ScanRequestData parsed{};
    if (object != nullptr && NT_SUCCESS(SlotOf<ObjectDataFn>(object, kObjectData)(object, &data, &size)) &&
        ParseScanRequestData(data, size, parsed)) {
      if (parsed.flagged) *verdict = kVerdictBlock;
      WCHAR* name = ScanEntryName(parsed.number);
      void* store = SlotOf<RequestGetFn>(request, kRequestPropertyStore)(request);
      void* value = SlotOf<RequestGetFn>(request, kRequestSecondValue)(request);
      bool known = false;
      if (name != nullptr) {
        if (store != nullptr) known = SlotOf<StoreLookupFn>(store, kStoreLookup)(store, name, parsed.number) != 0;
        ksupport::WideFree(name);
      }
      if (!known && scanner->scan(store, value, parsed.number, 0) == 1) *verdict = kVerdictBlock;
    }
  } else {
    void* decider = SlotOf<RequestGetFn>(request, kRequestDecider)(request);
    if (decider != nullptr && SlotOf<DeciderFn>(decider, kDeciderAnswer)(decider)) *verdict = kVerdictBlock;
  }
  ExReleaseResourceLite(&plugin->lock.resource);
  KeLeaveCriticalRegion();
}

void SetUnloadCompletion(void (*completion)()) { g_unloadCompletion = completion; }

}  // namespace kvgscan
