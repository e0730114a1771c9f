// netwedge's entry and unload, its configuration, the control device that
// follows the virtual miniports, and the requests that device takes.
#include <cstring>
#include <new>
#include <utility>

#include "drivers/ksupport/os_version.h"
#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/registry_key.h"
#include "drivers/ksupport/routine_table.h"
#include "drivers/ksupport/startup.h"
#include "drivers/netwedge/netwedge.h"
#include "drivers/netwedge/netwedge_records.h"

namespace netwedge {
namespace {

NetwedgeState* g_state = nullptr;

template <class T, class... A>
T* Make(A&&... args) {
  void* block = ksupport::DefaultAllocate(sizeof(T));
  return block != nullptr ? new (block) T(std::forward<A>(args)...) : nullptr;
}

template <class T>
void Destroy(T* object) {
  if (object == nullptr) return;
  object->~T();
  ksupport::DefaultFree(object);
}

void ReadConfiguration(NetwedgeState* state) {
  ksupport::RegistryKey key;
  if (!NT_SUCCESS(key.OpenSubKey(state->registryPath->Text(), u"Parameters", false))) return;
  ULONG value = 0;
  if (NT_SUCCESS(key.QueryDword(u"MinStackSize", &value))) state->minStackSize = value;
  if (NT_SUCCESS(key.QueryDword(u"PoolSize", &value)) && value >= 32 && value <= 8192) state->poolSize = value;
  if (NT_SUCCESS(key.QueryDword(u"MaxPacketSize", &value)) && value <= kMaxFrame) state->maxPacketSize = value;
}

NTSTATUS InternalDeviceControl(ULONG code, void* buffer, ULONG inputLength) {
  if (code != kAttachControlCode) return STATUS_NOT_IMPLEMENTED;
  if (!MmIsAddressValid(buffer) || inputLength < sizeof(ksupport::PlatformDescriptor)) return STATUS_INVALID_PARAMETER;
  const auto* descriptor = static_cast<const ksupport::PlatformDescriptor*>(buffer);
  if (descriptor->magic != ksupport::kDescriptorMagic || descriptor->highestVersion < kInterfaceVersion ||
      descriptor->lowestVersion > kInterfaceVersion) {
    return STATUS_INVALID_PARAMETER;
  }
  ksupport::PlatformServiceTable* services = descriptor->serviceTable;
  if (!MmIsAddressValid(services) || !MmIsAddressValid(reinterpret_cast<const void*>(services->connectClient))) {
    return STATUS_INVALID_PARAMETER;
  }
  return AttachClient(g_state->registry, services);
}

NTSTATUS Dispatch(DEVICE_OBJECT*, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status;
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      status = STATUS_SUCCESS;
      break;
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      status = InternalDeviceControl(stack->IoControlCode, irp->SystemBuffer, stack->InputBufferLength);
      break;
    default:
      status = STATUS_NOT_IMPLEMENTED;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NDIS_STATUS RegisterMiniport(NetwedgeState* state) {
  NDIS_MINIPORT_CHARACTERISTICS mc;
  std::memset(&mc, 0, sizeof mc);
  mc.MajorNdisVersion = 5;
  mc.MinorNdisVersion = 0;
  mc.InitializeHandler = MiniportInitialize;
  mc.QueryInformationHandler = MiniportQueryInformation;
  mc.SetInformationHandler = MiniportSetInformation;
  mc.ResetHandler = MiniportReset;
  mc.TransferDataHandler = MiniportTransferData;
  mc.HaltHandler = MiniportHalt;
  mc.ReturnPacketHandler = MiniportReturnPacket;
  mc.SendHandler = MiniportSend;
  return NdisIMRegisterLayeredMiniport(state->wrapper, &mc, sizeof mc, &state->miniportDriver);
}

NDIS_STATUS RegisterProtocol(NetwedgeState* state) {
  NDIS_PROTOCOL_CHARACTERISTICS pc;
  std::memset(&pc, 0, sizeof pc);
  pc.MajorNdisVersion = 5;
  pc.MinorNdisVersion = 0;
  RtlInitUnicodeString(&pc.Name, u"netwedge");
  pc.OpenAdapterCompleteHandler = OpenAdapterComplete;
  pc.CloseAdapterCompleteHandler = CloseAdapterComplete;
  pc.SendCompleteHandler = ProtocolSendComplete;
  pc.TransferDataCompleteHandler = ProtocolTransferDataComplete;
  pc.ResetCompleteHandler = ResetComplete;
  pc.RequestCompleteHandler = RequestComplete;
  pc.ReceiveHandler = ProtocolReceive;
  pc.ReceiveCompleteHandler = ProtocolReceiveComplete;
  pc.StatusHandler = ProtocolStatus;
  pc.StatusCompleteHandler = ProtocolStatusComplete;
  pc.ReceivePacketHandler = ProtocolReceivePacket;
  pc.BindAdapterHandler = BindAdapter;
  pc.UnbindAdapterHandler = UnbindAdapter;
  pc.PnPEventHandler = ProtocolPnPEvent;
  NDIS_STATUS status;
  NdisRegisterProtocol(&status, &state->protocol, &pc, sizeof pc);
  return status;
}

NetwedgeState* CreateState(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
  auto* state = static_cast<NetwedgeState*>(ksupport::DefaultAllocate(sizeof(NetwedgeState)));
  if (state == nullptr) return nullptr;
  std::memset(static_cast<void*>(state), 0, sizeof *state);
  state->driver = driver;
  state->poolSize = 128;
  state->maxPacketSize = 1514;
  state->minStackSize = ksupport::OsVersionNumber() < 6000 ? 8192 : 16384;
  state->registrationIdle = 1;
  // Found here, at PASSIVE_LEVEL, once. Calls above APC_LEVEL are safe from
  // 6.0, 5.2 SP1 and 5.1 SP2 on.
  const LONG version = ksupport::OsVersionNumber();
  if (version >= 5010) {
    state->stackLimits = reinterpret_cast<void (*)(ULONG_PTR*, ULONG_PTR*)>(ksupport::SystemRoutine(u"IoGetStackLimits"));
    state->stackLimitsAtRaisedIrql = version >= 5021 || (version >= 5012 && version < 5020);
  }
  ksupport::InitializeSpinLockObject(&state->lock);
  state->bindings.Initialize(offsetof(NetwedgeBinding, links), &state->lock);
  state->registryPath = Make<ksupport::KernelString>(PagedPool);
  state->deviceName = Make<ksupport::KernelString>(kDeviceName, NonPagedPool);
  state->symbolicName = Make<ksupport::KernelString>(kSymbolicName, NonPagedPool);
  if (state->registryPath != nullptr && registryPath != nullptr && registryPath->Length != 0) {
    state->registryPath->Assign(*registryPath);
    ReadConfiguration(state);
  }
  state->dispatch[IRP_MJ_CREATE] = Dispatch;
  state->dispatch[IRP_MJ_CLOSE] = Dispatch;
  state->dispatch[IRP_MJ_CLEANUP] = Dispatch;
  state->dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
  return state;
}

void TearDown(NetwedgeState* state) {
  NDIS_STATUS status;
  if (state->protocol != nullptr) NdisDeregisterProtocol(&status, state->protocol);
  if (state->miniportDriver != nullptr) NdisIMDeregisterLayeredMiniport(state->miniportDriver);
  if (state->wrapper != nullptr) NdisTerminateWrapper(state->wrapper, nullptr);
  if (state->registry != nullptr) DestroyRegistry(state->registry);
  Destroy(state->registryPath);
  Destroy(state->deviceName);
  Destroy(state->symbolicName);
  ksupport::DefaultFree(state);
}

}  // namespace

NetwedgeState* State() { return g_state; }

NetwedgeSettings CurrentSettings() {
  if (g_state == nullptr) return {0, 0, 0};
  return {g_state->poolSize, g_state->maxPacketSize, g_state->minStackSize};
}

NTSTATUS NetwedgeDriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
  ksupport::RunStaticInitializers();
  if (ksupport::OsVersionNumber() < 5000) return STATUS_REVISION_MISMATCH;
  NetwedgeState* state = CreateState(driver, registryPath);
  if (state == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  g_state = state;
  state->registry = CreateRegistry();
  NTSTATUS status = STATUS_SUCCESS;
  if (state->registry == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status)) {
    NdisMInitializeWrapper(&state->wrapper, driver, registryPath, nullptr);
    if (state->wrapper == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) status = RegisterMiniport(state);
  if (NT_SUCCESS(status)) {
    NdisMRegisterUnloadHandler(state->wrapper, NetwedgeUnload);
    status = RegisterProtocol(state);
  }
  if (NT_SUCCESS(status)) {
    NdisIMAssociateMiniport(state->miniportDriver, state->protocol);
    return STATUS_SUCCESS;
  }
  g_state = nullptr;
  TearDown(state);
  return status;
}

void NetwedgeUnload(DRIVER_OBJECT*) {
  NetwedgeState* state = g_state;
  if (state == nullptr) return;
  TearDown(state);
  g_state = nullptr;
  ksupport::RunExitRoutines();
}

NTSTATUS RegisterControlDevice() {
  NetwedgeState* state = g_state;
  ksupport::AcquireLock(&state->lock);
  ++state->deviceReferences;
  if (state->deviceReferences != 1 && state->deviceHandle != nullptr) {
    ksupport::ReleaseLock(&state->lock);
    return STATUS_SUCCESS;
  }
  while (state->registrationIdle == 0) {
    ksupport::ReleaseLock(&state->lock);
    NdisMSleep(1);
    ksupport::AcquireLock(&state->lock);
  }
  if (state->deviceHandle != nullptr) {
    ksupport::ReleaseLock(&state->lock);
    return STATUS_SUCCESS;
  }
  state->registrationIdle = 0;
  ksupport::ReleaseLock(&state->lock);
  DEVICE_OBJECT* device = nullptr;
  NDIS_HANDLE handle = nullptr;
  NDIS_STATUS status = NdisMRegisterDevice(state->wrapper, state->deviceName->Counted(),
                                           state->symbolicName->Counted(), state->dispatch, &device, &handle);
  ksupport::AcquireLock(&state->lock);
  if (status == NDIS_STATUS_SUCCESS) {
    state->controlDevice = device;
    state->deviceHandle = handle;
  } else {
    state->controlDevice = nullptr;
    state->deviceHandle = nullptr;
  }
  state->registrationIdle = 1;
  ksupport::ReleaseLock(&state->lock);
  return status;
}

NTSTATUS DeregisterControlDevice() {
  NetwedgeState* state = g_state;
  ksupport::AcquireLock(&state->lock);
  const LONG before = state->deviceReferences--;
  if (before != 1 || state->deviceHandle == nullptr) {
    ksupport::ReleaseLock(&state->lock);
    return STATUS_SUCCESS;
  }
  state->registrationIdle = 0;
  NDIS_HANDLE handle = state->deviceHandle;
  ksupport::ReleaseLock(&state->lock);
  NDIS_STATUS status = NdisMDeregisterDevice(handle);
  ksupport::AcquireLock(&state->lock);
  state->registrationIdle = 1;
  state->controlDevice = nullptr;
  state->deviceHandle = nullptr;
  ksupport::ReleaseLock(&state->lock);
  return status;
}

}  // namespace netwedge
