// The driver-facing NDIS calls of the two edges: registration, the
// configuration, opens of lower adapters, virtual-miniport instances,
// requests, status, sends and indications, and the control device.
#include <algorithm>
#include <cstring>

#include "drivers/ntemu/ndis_state.h"

namespace ntemu {

NdisOpen* FindOpen(NDIS_HANDLE bindingHandle, const char* call) {
  std::lock_guard lock(World().state().mutex);
  for (auto& open : World().state().opens) {
    if (open.get() == bindingHandle) return open.get();
  }
  Report(MisuseKind::BadHandle, std::string(call) + ": not an open binding handle");
  return nullptr;
}

void EraseOpen(NdisOpen* open) {
  std::lock_guard lock(World().state().mutex);
  auto& opens = World().state().opens;
  opens.erase(std::find_if(opens.begin(), opens.end(), [&](auto& o) { return o.get() == open; }));
}

VirtualMiniport* FindMiniport(NDIS_HANDLE miniportHandle, const char* call) {
  std::lock_guard lock(World().state().mutex);
  for (auto& miniport : World().state().miniports) {
    if (miniport.get() == miniportHandle) return miniport.get();
  }
  Report(MisuseKind::BadHandle, std::string(call) + ": not a miniport handle");
  return nullptr;
}

}  // namespace ntemu

using namespace ntemu;

void NdisMInitializeWrapper(NDIS_HANDLE* wrapperHandle, PVOID systemSpecific1, PVOID, PVOID) {
  *wrapperHandle = nullptr;
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "NdisMInitializeWrapper")) return;
  std::lock_guard lock(World().state().mutex);
  World().state().wrappers.push_back(std::make_unique<WrapperRecord>());
  World().state().wrappers.back()->driver = static_cast<DRIVER_OBJECT*>(systemSpecific1);
  *wrapperHandle = World().state().wrappers.back().get();
}

void NdisTerminateWrapper(NDIS_HANDLE wrapperHandle, PVOID) {
  std::lock_guard lock(World().state().mutex);
  auto& wrappers = World().state().wrappers;
  auto it = std::find_if(wrappers.begin(), wrappers.end(), [&](auto& w) { return w.get() == wrapperHandle; });
  if (it == wrappers.end()) {
    Report(MisuseKind::BadHandle, "NdisTerminateWrapper: not a wrapper handle");
    return;
  }
  wrappers.erase(it);
}

NDIS_STATUS NdisIMRegisterLayeredMiniport(NDIS_HANDLE, NDIS_MINIPORT_CHARACTERISTICS* characteristics, UINT bytes,
                                          NDIS_HANDLE* driverHandle) {
  *driverHandle = nullptr;
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "NdisIMRegisterLayeredMiniport")) return NDIS_STATUS_FAILURE;
  if (bytes < sizeof(NDIS_MINIPORT_CHARACTERISTICS) || characteristics->MajorNdisVersion != 5 ||
      characteristics->InitializeHandler == nullptr || characteristics->HaltHandler == nullptr ||
      characteristics->SendHandler == nullptr) {
    return NDIS_STATUS_FAILURE;
  }
  std::lock_guard lock(World().state().mutex);
  auto record = std::make_unique<MiniportDriverRecord>();
  record->characteristics = *characteristics;
  *driverHandle = record.get();
  World().state().drivers.push_back(std::move(record));
  return NDIS_STATUS_SUCCESS;
}

void NdisIMDeregisterLayeredMiniport(NDIS_HANDLE driverHandle) {
  std::lock_guard lock(World().state().mutex);
  auto& drivers = World().state().drivers;
  auto it = std::find_if(drivers.begin(), drivers.end(), [&](auto& d) { return d.get() == driverHandle; });
  if (it == drivers.end()) {
    Report(MisuseKind::BadHandle, "NdisIMDeregisterLayeredMiniport: not a driver handle");
    return;
  }
  for (auto& miniport : World().state().miniports) {
    if (miniport->driver == it->get()) {
      Report(MisuseKind::NdisLeaked, "NdisIMDeregisterLayeredMiniport: a virtual miniport is still initialised");
    }
  }
  drivers.erase(it);
}

void NdisMRegisterUnloadHandler(NDIS_HANDLE wrapperHandle, void (*unload)(DRIVER_OBJECT* driver)) {
  std::lock_guard lock(World().state().mutex);
  for (auto& wrapper : World().state().wrappers) {
    if (wrapper.get() != wrapperHandle) continue;
    wrapper->unload = unload;
    // NDIS makes the handler the driver object's unload routine.
    if (wrapper->driver != nullptr) wrapper->driver->DriverUnload = unload;
  }
}

void NdisRegisterProtocol(NDIS_STATUS* status, NDIS_HANDLE* protocolHandle,
                          NDIS_PROTOCOL_CHARACTERISTICS* characteristics, UINT bytes) {
  *protocolHandle = nullptr;
  *status = NDIS_STATUS_FAILURE;
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "NdisRegisterProtocol")) return;
  if (bytes < sizeof(NDIS_PROTOCOL_CHARACTERISTICS) || characteristics->MajorNdisVersion != 5 ||
      characteristics->BindAdapterHandler == nullptr || characteristics->UnbindAdapterHandler == nullptr) {
    return;
  }
  std::lock_guard lock(World().state().mutex);
  auto record = std::make_unique<ProtocolRecord>();
  record->characteristics = *characteristics;
  record->name = FromCounted(&characteristics->Name);
  *protocolHandle = record.get();
  World().state().protocols.push_back(std::move(record));
  *status = NDIS_STATUS_SUCCESS;
}

void NdisDeregisterProtocol(NDIS_STATUS* status, NDIS_HANDLE protocolHandle) {
  std::lock_guard lock(World().state().mutex);
  auto& protocols = World().state().protocols;
  auto it = std::find_if(protocols.begin(), protocols.end(), [&](auto& p) { return p.get() == protocolHandle; });
  if (it == protocols.end()) {
    Report(MisuseKind::BadHandle, "NdisDeregisterProtocol: not a protocol handle");
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  for (auto& open : World().state().opens) {
    if (open->protocol == it->get()) Report(MisuseKind::NdisLeaked, "NdisDeregisterProtocol: an adapter is still open");
  }
  for (auto& driver : World().state().drivers) {
    if (driver->protocol == it->get()) driver->protocol = nullptr;
  }
  protocols.erase(it);
  *status = NDIS_STATUS_SUCCESS;
}

void NdisIMAssociateMiniport(NDIS_HANDLE driverHandle, NDIS_HANDLE protocolHandle) {
  std::lock_guard lock(World().state().mutex);
  for (auto& driver : World().state().drivers) {
    if (driver.get() == driverHandle) driver->protocol = static_cast<ProtocolRecord*>(protocolHandle);
  }
}

PVOID NdisGetRoutineAddress(const WCHAR* name) {
  if (!World().config().hasPacketStackRoutines || name == nullptr) return nullptr;
  const std::u16string wanted(name);
  if (wanted == u"NdisIMGetCurrentPacketStack") return reinterpret_cast<PVOID>(&NdisIMGetCurrentPacketStack);
  if (wanted == u"NdisGetPoolFromPacket") return reinterpret_cast<PVOID>(&NdisGetPoolFromPacket);
  return nullptr;
}

// ---- Control device ----

NDIS_STATUS NdisMRegisterDevice(NDIS_HANDLE wrapperHandle, UNICODE_STRING* deviceName, UNICODE_STRING* symbolicName,
                                PDRIVER_DISPATCH* majorFunctions, DEVICE_OBJECT** device, NDIS_HANDLE* deviceHandle) {
  *device = nullptr;
  *deviceHandle = nullptr;
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "NdisMRegisterDevice")) return NDIS_STATUS_FAILURE;
  DRIVER_OBJECT* driver = nullptr;
  {
    std::lock_guard lock(World().state().mutex);
    for (auto& wrapper : World().state().wrappers) {
      if (wrapper.get() == wrapperHandle) driver = wrapper->driver;
    }
  }
  if (driver == nullptr) {
    Report(MisuseKind::BadHandle, "NdisMRegisterDevice: not a wrapper handle of a driver");
    return NDIS_STATUS_FAILURE;
  }
  auto record = std::make_unique<DeviceRecord>();
  record->name = FromCounted(deviceName);
  record->symbolicName = FromCounted(symbolicName);
  std::copy(majorFunctions, majorFunctions + IRP_MJ_MAXIMUM_FUNCTION + 1, record->dispatch);
  // NDIS makes the device object for the driver and has it ready at once.
  NTSTATUS status = IoCreateDevice(driver, 0, deviceName, FILE_DEVICE_NETWORK, 0, kFalse, &record->object);
  if (!NT_SUCCESS(status)) return status;
  record->object->Flags &= ~DO_DEVICE_INITIALIZING;
  NTSTATUS linked = IoCreateSymbolicLink(symbolicName, deviceName);
  if (!NT_SUCCESS(linked)) {
    IoDeleteDevice(record->object);
    return linked;
  }
  std::lock_guard lock(World().state().mutex);
  *device = record->object;
  *deviceHandle = record.get();
  World().state().devices.push_back(std::move(record));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisMDeregisterDevice(NDIS_HANDLE deviceHandle) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "NdisMDeregisterDevice")) return NDIS_STATUS_FAILURE;
  std::unique_ptr<DeviceRecord> record;
  {
    std::lock_guard lock(World().state().mutex);
    auto& devices = World().state().devices;
    auto it = std::find_if(devices.begin(), devices.end(), [&](auto& d) { return d.get() == deviceHandle; });
    if (it == devices.end()) {
      Report(MisuseKind::BadHandle, "NdisMDeregisterDevice: not a device handle");
      return NDIS_STATUS_FAILURE;
    }
    record = std::move(*it);
    devices.erase(it);
  }
  UNICODE_STRING link{static_cast<USHORT>(record->symbolicName.size() * 2), static_cast<USHORT>(record->symbolicName.size() * 2),
                      record->symbolicName.data()};
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(record->object);
  return NDIS_STATUS_SUCCESS;
}

void IoCompleteRequest(IRP* irp, CCHAR) {
  if (irp->Completed) {
    Report(MisuseKind::BadArgument, "IoCompleteRequest: the request was completed twice");
    return;
  }
  irp->Completed = kTrue;
}

// ---- Configuration ----

void NdisOpenProtocolConfiguration(NDIS_STATUS* status, NDIS_HANDLE* configurationHandle, UNICODE_STRING*) {
  *configurationHandle = nullptr;
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "NdisOpenProtocolConfiguration")) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  std::lock_guard lock(World().state().mutex);
  EmulatedAdapter* adapter = World().state().binding;
  if (adapter == nullptr) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  auto* record = new ConfigurationRecord;
  record->upperBinding = adapter->config().upperBinding;
  World().state().configurations.insert(record);
  *configurationHandle = record;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisReadConfiguration(NDIS_STATUS* status, NDIS_CONFIGURATION_PARAMETER** parameter,
                           NDIS_HANDLE configurationHandle, UNICODE_STRING* keyword, NDIS_PARAMETER_TYPE type) {
  *parameter = nullptr;
  *status = NDIS_STATUS_FAILURE;
  std::lock_guard lock(World().state().mutex);
  auto* record = static_cast<ConfigurationRecord*>(configurationHandle);
  if (World().state().configurations.count(record) == 0) {
    Report(MisuseKind::BadHandle, "NdisReadConfiguration: not a configuration handle");
    return;
  }
  if (UpperName(FromCounted(keyword)) != u"UPPERBINDINGS" || type != NdisParameterString ||
      record->upperBinding.empty()) {
    return;
  }
  record->strings.push_back(std::make_unique<std::u16string>(record->upperBinding));
  std::u16string& text = *record->strings.back();
  auto value = std::make_unique<NDIS_CONFIGURATION_PARAMETER>();
  value->ParameterType = NdisParameterString;
  value->StringData = {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2 + 2), text.data()};
  *parameter = value.get();
  record->parameters.push_back(std::move(value));
  *status = NDIS_STATUS_SUCCESS;
}

void NdisCloseConfiguration(NDIS_HANDLE configurationHandle) {
  std::lock_guard lock(World().state().mutex);
  auto* record = static_cast<ConfigurationRecord*>(configurationHandle);
  if (World().state().configurations.erase(record) == 0) {
    Report(MisuseKind::BadHandle, "NdisCloseConfiguration: not a configuration handle");
    return;
  }
  delete record;
}

void NdisReEnumerateProtocolBindings(NDIS_HANDLE) {}

// ---- Opens and device instances ----

void NdisOpenAdapter(NDIS_STATUS* status, NDIS_STATUS* openErrorStatus, NDIS_HANDLE* bindingHandle,
                     UINT* selectedMediumIndex, NDIS_MEDIUM* mediumArray, UINT mediumArraySize,
                     NDIS_HANDLE protocolHandle, NDIS_HANDLE protocolBindingContext, UNICODE_STRING* adapterName,
                     UINT, PVOID) {
  *bindingHandle = nullptr;
  *openErrorStatus = NDIS_STATUS_SUCCESS;
  *status = NDIS_STATUS_FAILURE;
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "NdisOpenAdapter")) return;
  const std::u16string name = UpperName(FromCounted(adapterName));
  std::lock_guard lock(World().state().mutex);
  EmulatedAdapter* adapter = nullptr;
  for (EmulatedAdapter* a : World().state().adapters) {
    if (UpperName(a->config().name) == name || UpperName(a->config().upperBinding) == name) adapter = a;
  }
  if (adapter == nullptr) {
    *status = NDIS_STATUS_ADAPTER_NOT_FOUND;
    return;
  }
  UINT index = mediumArraySize;
  for (UINT i = 0; i < mediumArraySize; ++i) {
    if (mediumArray[i] == adapter->config().medium) {
      index = i;
      break;
    }
  }
  if (index == mediumArraySize) {
    *status = NDIS_STATUS_UNSUPPORTED_MEDIA;
    return;
  }
  World().state().opens.push_back(
      std::make_unique<NdisOpen>(NdisOpen{static_cast<ProtocolRecord*>(protocolHandle), protocolBindingContext, adapter}));
  *bindingHandle = World().state().opens.back().get();
  *selectedMediumIndex = index;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisCloseAdapter(NDIS_STATUS* status, NDIS_HANDLE bindingHandle) {
  *status = NDIS_STATUS_FAILURE;
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "NdisCloseAdapter")) return;
  NdisOpen* open = FindOpen(bindingHandle, "NdisCloseAdapter");
  if (open == nullptr) return;
  // Sends still at the adapter finish first; the close then completes by itself.
  if (open->adapter->CloseWhenSendsDone(open)) {
    *status = NDIS_STATUS_PENDING;
    return;
  }
  EraseOpen(open);
  *status = NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisIMInitializeDeviceInstanceEx(NDIS_HANDLE driverHandle, UNICODE_STRING* deviceInstance,
                                             NDIS_HANDLE deviceContext) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "NdisIMInitializeDeviceInstanceEx")) return NDIS_STATUS_FAILURE;
  VirtualMiniport* miniport;
  {
    std::lock_guard lock(World().state().mutex);
    MiniportDriverRecord* driver = nullptr;
    for (auto& d : World().state().drivers) {
      if (d.get() == driverHandle) driver = d.get();
    }
    if (driver == nullptr) {
      Report(MisuseKind::BadHandle, "NdisIMInitializeDeviceInstanceEx: not a driver handle");
      return NDIS_STATUS_FAILURE;
    }
    const std::u16string name = FromCounted(deviceInstance);
    for (auto& m : World().state().miniports) {
      if (UpperName(m->name) == UpperName(name)) return NDIS_STATUS_FAILURE;
    }
    auto record = std::make_unique<VirtualMiniport>();
    record->name = name;
    record->driver = driver;
    record->deviceContext = deviceContext;
    miniport = record.get();
    World().state().miniports.push_back(std::move(record));
  }
  NDIS_STATUS openError = NDIS_STATUS_SUCCESS;
  UINT selected = 0;
  NDIS_MEDIUM media[] = {NdisMedium802_3};
  NDIS_STATUS status = miniport->driver->characteristics.InitializeHandler(&openError, &selected, media, 1, miniport,
                                                                           nullptr);
  std::lock_guard lock(World().state().mutex);
  if (status != NDIS_STATUS_SUCCESS) {
    auto& miniports = World().state().miniports;
    miniports.erase(std::find_if(miniports.begin(), miniports.end(), [&](auto& m) { return m.get() == miniport; }));
    return NDIS_STATUS_SUCCESS;  // the instance failed to start; the call itself succeeded
  }
  miniport->initialized = true;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisIMCancelInitializeDeviceInstance(NDIS_HANDLE, UNICODE_STRING* deviceInstance) {
  const std::u16string name = UpperName(FromCounted(deviceInstance));
  std::lock_guard lock(World().state().mutex);
  for (auto& m : World().state().miniports) {
    if (UpperName(m->name) == name) return NDIS_STATUS_FAILURE;  // already initialised: too late to cancel
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisIMDeInitializeDeviceInstance(NDIS_HANDLE miniportHandle) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "NdisIMDeInitializeDeviceInstance")) return NDIS_STATUS_FAILURE;
  VirtualMiniport* miniport = FindMiniport(miniportHandle, "NdisIMDeInitializeDeviceInstance");
  if (miniport == nullptr) return NDIS_STATUS_FAILURE;
  UpperProtocol* upper;
  {
    std::lock_guard lock(World().state().mutex);
    if (miniport->halting) return NDIS_STATUS_FAILURE;
    miniport->halting = true;
    upper = miniport->upper;
  }
  // The protocol above unbinds first, which waits for its sends to complete.
  if (upper != nullptr) {
    upper->WaitSendsComplete();
    upper->MiniportGone();
    std::lock_guard lock(World().state().mutex);
    miniport->upper = nullptr;
  }
  miniport->driver->characteristics.HaltHandler(miniport->miniportContext);
  std::lock_guard lock(World().state().mutex);
  auto& miniports = World().state().miniports;
  miniports.erase(std::find_if(miniports.begin(), miniports.end(), [&](auto& m) { return m.get() == miniport; }));
  return NDIS_STATUS_SUCCESS;
}

NDIS_HANDLE NdisIMGetDeviceContext(NDIS_HANDLE miniportHandle) {
  VirtualMiniport* miniport = FindMiniport(miniportHandle, "NdisIMGetDeviceContext");
  return miniport != nullptr ? miniport->deviceContext : nullptr;
}

void NdisMSetAttributesEx(NDIS_HANDLE miniportHandle, NDIS_HANDLE miniportContext, UINT, ULONG attributeFlags,
                          NDIS_INTERFACE_TYPE) {
  VirtualMiniport* miniport = FindMiniport(miniportHandle, "NdisMSetAttributesEx");
  if (miniport == nullptr) return;
  std::lock_guard lock(World().state().mutex);
  miniport->miniportContext = miniportContext;
  miniport->attributes = attributeFlags;
}

// ---- Requests and status ----

void NdisRequest(NDIS_STATUS* status, NDIS_HANDLE bindingHandle, NDIS_REQUEST* request) {
  *status = NDIS_STATUS_FAILURE;
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "NdisRequest")) return;
  NdisOpen* open = FindOpen(bindingHandle, "NdisRequest");
  if (open == nullptr) return;
  if (open->adapter->HoldRequest(open, request)) {
    *status = NDIS_STATUS_PENDING;
    return;
  }
  *status = open->adapter->Answer(request);
}

namespace {
UpperProtocol* UpperOf(NDIS_HANDLE miniportHandle, const char* call) {
  VirtualMiniport* miniport = FindMiniport(miniportHandle, call);
  if (miniport == nullptr) return nullptr;
  std::lock_guard lock(World().state().mutex);
  return miniport->upper;
}
}  // namespace

void NdisMQueryInformationComplete(NDIS_HANDLE miniportHandle, NDIS_STATUS status) {
  if (UpperProtocol* upper = UpperOf(miniportHandle, "NdisMQueryInformationComplete")) upper->RequestCompleted(status);
}

void NdisMSetInformationComplete(NDIS_HANDLE miniportHandle, NDIS_STATUS status) {
  if (UpperProtocol* upper = UpperOf(miniportHandle, "NdisMSetInformationComplete")) upper->RequestCompleted(status);
}

void NdisMIndicateStatus(NDIS_HANDLE miniportHandle, NDIS_STATUS status, PVOID, UINT) {
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "NdisMIndicateStatus")) return;
  if (UpperProtocol* upper = UpperOf(miniportHandle, "NdisMIndicateStatus")) upper->StatusIndicated(status);
}

void NdisMIndicateStatusComplete(NDIS_HANDLE miniportHandle) { UpperOf(miniportHandle, "NdisMIndicateStatusComplete"); }

// ---- Frames ----

void NdisSend(NDIS_STATUS* status, NDIS_HANDLE bindingHandle, NDIS_PACKET* packet) {
  *status = NDIS_STATUS_FAILURE;
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "NdisSend")) return;
  NdisOpen* open = FindOpen(bindingHandle, "NdisSend");
  if (open == nullptr) return;
  if (packet == nullptr || packet->EmulatorState != kDescriptorInUse) {
    Report(MisuseKind::PacketMisuse, "NdisSend: the packet is not allocated");
    return;
  }
  *status = open->adapter->Send(open, packet);
}

void NdisMSendComplete(NDIS_HANDLE miniportHandle, NDIS_PACKET* packet, NDIS_STATUS status) {
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "NdisMSendComplete")) return;
  UpperProtocol* upper = UpperOf(miniportHandle, "NdisMSendComplete");
  if (upper == nullptr) {
    Report(MisuseKind::PacketMisuse, "NdisMSendComplete: no protocol is bound to the miniport");
    return;
  }
  upper->SendCompleted(packet, status);
}

void NdisMIndicateReceivePacket(NDIS_HANDLE miniportHandle, NDIS_PACKET** packets, UINT count) {
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "NdisMIndicateReceivePacket")) return;
  VirtualMiniport* miniport = FindMiniport(miniportHandle, "NdisMIndicateReceivePacket");
  if (miniport == nullptr) return;
  UpperProtocol* upper;
  {
    std::lock_guard lock(World().state().mutex);
    upper = miniport->upper;
  }
  for (UINT i = 0; i < count; ++i) {
    NDIS_PACKET* packet = packets[i];
    if (packet == nullptr || packet->EmulatorState != kDescriptorInUse) {
      Report(MisuseKind::PacketMisuse, "NdisMIndicateReceivePacket: the packet is not allocated");
      continue;
    }
    if (upper != nullptr) {
      upper->Indicated(packet);
    } else if (NDIS_GET_PACKET_STATUS(packet) != NDIS_STATUS_RESOURCES) {
      // Nobody above: NDIS hands the packet straight back.
      miniport->driver->characteristics.ReturnPacketHandler(miniport->miniportContext, packet);
    }
  }
}

void NdisReturnPackets(NDIS_PACKET** packets, UINT count) {
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "NdisReturnPackets")) return;
  for (UINT i = 0; i < count; ++i) {
    NDIS_PACKET* packet = packets[i];
    EmulatedAdapter* owner = nullptr;
    {
      std::lock_guard lock(World().state().mutex);
      for (EmulatedAdapter* adapter : World().state().adapters) {
        if (adapter->Owns(packet)) owner = adapter;
      }
    }
    if (owner == nullptr) {
      Report(MisuseKind::PacketMisuse, "NdisReturnPackets: the packet was not indicated by an adapter");
      continue;
    }
    owner->Returned(packet);
  }
}

void NdisTransferData(NDIS_STATUS* status, NDIS_HANDLE bindingHandle, NDIS_HANDLE receiveContext, UINT byteOffset,
                      UINT bytesToTransfer, NDIS_PACKET* packet, UINT* bytesTransferred) {
  *status = NDIS_STATUS_FAILURE;
  *bytesTransferred = 0;
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "NdisTransferData")) return;
  NdisOpen* open = FindOpen(bindingHandle, "NdisTransferData");
  if (open == nullptr) return;
  *status = open->adapter->Transfer(open, receiveContext, byteOffset, bytesToTransfer, packet, bytesTransferred);
}

NDIS_PACKET* NdisGetReceivedPacket(NDIS_HANDLE, NDIS_HANDLE) { return nullptr; }
