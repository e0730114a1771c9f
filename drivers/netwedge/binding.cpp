// A binding's life: opening the adapter below and the virtual miniport over
// it, its power and life states, the requests it forwards between the
// protocols above and the adapter below, the status it passes up, and its
// removal.
#include <cstring>
#include <new>

#include "drivers/ksupport/pool.h"
#include "drivers/netwedge/netwedge_records.h"

namespace netwedge {
namespace {

constexpr ULONG kD0 = NdisDeviceStateD0;
constexpr ULONG kD3 = NdisDeviceStateD3;

// state x event -> next state (0: no change).
constexpr ULONG kTransitions[8][5] = {
    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, kOpening},
    {0, 0, 0, 0, kInitialising},
    {kClosing, 0, kRunning, 0, 0},
    {kClosing, kLowPower, 0, 0, 0},
    {kClosing, 0, kRunning, kMiniportBack, 0},
    {kClosing, kLowPower, kRunning, 0, 0},
    {0, 0, 0, 0, 0},
};

// Caller holds the request lock.
ULONG Step(NetwedgeBinding* b, PowerEvent event) {
  const ULONG before = b->power.state;
  const ULONG next = kTransitions[before][event];
  if (next != 0) WriteShared<ULONG>(b->power.state, next);
  return before;
}

ULONG LockedStep(NetwedgeBinding* b, PowerEvent event) {
  ksupport::AcquireLock(&b->requestLock);
  ULONG before = Step(b, event);
  ksupport::ReleaseLock(&b->requestLock);
  return before;
}

void WaitMs(LONGLONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -ms * 10000;
  KeDelayExecutionThread(KernelMode, kFalse, &interval);
}

NDIS_STATUS OwnQuery(NetwedgeBinding* b, NDIS_OID oid, void* buffer, ULONG bytes) {
  b->request.RequestType = NdisRequestQueryInformation;
  b->request.Oid = oid;
  b->request.InformationBuffer = buffer;
  b->request.InformationBufferLength = bytes;
  b->ownQueryBuffer = buffer;
  b->requestOutstanding = 1;
  NdisResetEvent(&b->openEvent);
  NDIS_STATUS status;
  NdisRequest(&status, b->bindingHandle, &b->request);
  if (status == NDIS_STATUS_PENDING) {
    NdisWaitEvent(&b->openEvent, 0);
    status = b->lastStatus;
  }
  b->requestOutstanding = 0;
  b->ownQueryBuffer = nullptr;
  return status;
}

void CloseAdapter(NetwedgeBinding* b) {
  ksupport::AcquireLock(&b->requestLock);
  b->power.miniportPower = kD3;
  ksupport::ReleaseLock(&b->requestLock);
  while (InterlockedRead(&b->receivePool.out) != 0) WaitMs(20);
  while (InterlockedRead(&b->sendPool.out) != 0) WaitMs(20);
  if (b->bindingHandle != nullptr) {
    b->power.adapterPower = kD3;
    NdisResetEvent(&b->closeEvent);
    NDIS_STATUS status;
    NdisCloseAdapter(&status, b->bindingHandle);
    if (status == NDIS_STATUS_PENDING) NdisWaitEvent(&b->closeEvent, 0);
  }
  b->bindingHandle = nullptr;
  b->miniportHandle = nullptr;
  b->registry = nullptr;
  NdisResetEvent(&b->openEvent);
  NdisResetEvent(&b->closeEvent);
  WriteShared<ULONG>(b->power.state, kUnbound);
  b->power.miniportPower = kD3;
  b->power.adapterPower = kD3;
}

void CloseRoad(NetwedgeBinding* b) {
  ksupport::AcquireLock(&b->requestLock);
  const ULONG before = Step(b, kEventClose);
  const bool held = b->requestHeld != 0;
  b->requestHeld = 0;
  ksupport::ReleaseLock(&b->requestLock);
  if ((InterlockedRead(&b->sendPool.out) != 0 || InterlockedRead(&b->receivePool.out) != 0) && b->registry != nullptr) {
    FlushNotification(b->registry);
  }
  if (held) {
    RequestComplete(b, &b->request, NDIS_STATUS_FAILURE);
  }
  if (before == kInitialising) {
    if (NdisIMCancelInitializeDeviceInstance(b->driverHandle, b->name->Counted()) != NDIS_STATUS_SUCCESS) {
      NdisWaitEvent(&b->closeEvent, 0);
    }
  }
  if (b->miniportHandle != nullptr) {
    NdisIMDeInitializeDeviceInstance(b->miniportHandle);  // its halt closes the adapter
  } else {
    CloseAdapter(b);
  }
}

void DestroyBinding(NetwedgeBinding* b) {
  CloseRoad(b);
  if (b->name != nullptr) {
    b->name->~KernelString();
    ksupport::DefaultFree(b->name);
  }
  DestroyPool(&b->sendPool);
  DestroyPool(&b->receivePool);
  ksupport::DefaultFree(b);
}

// Takes the binding off the list; a newer one with the same address gets the chain back.
bool RemoveBinding(NetwedgeBinding* b) {
  NetwedgeState* state = State();
  ksupport::AcquireLock(&state->lock);
  const bool member = state->bindings.RemoveIfMember(b);
  if (member && ReadShared(b->chainEnabled)) {
    NetwedgeBinding* heir = nullptr;
    for (void* at = state->bindings.head(); at != nullptr; at = state->bindings.Next(at)) {
      auto* other = static_cast<NetwedgeBinding*>(at);
      if (other->adapterAddress.length == b->adapterAddress.length &&
          std::memcmp(other->adapterAddress.bytes, b->adapterAddress.bytes, b->adapterAddress.length) == 0) {
        heir = other;  // the newest comes last
      }
    }
    if (heir != nullptr) WriteShared<UCHAR>(heir->chainEnabled, 1);
  }
  ksupport::ReleaseLock(&state->lock);
  return member;
}

void SetMiniportPower(NetwedgeBinding* b, ULONG power, NDIS_STATUS* indicate) {
  ksupport::AcquireLock(&b->requestLock);
  b->power.miniportPower = power;
  bool failHeld = false;
  if (power == kD0) {
    Step(b, b->power.adapterPower == kD0 ? kEventBothD0 : kEventMiniportD0);
    if (b->latestMedia != b->lastIndicatedMedia) {
      b->lastIndicatedMedia = b->latestMedia;
      *indicate = b->latestMedia;
    }
  } else {
    Step(b, kEventLeaveD0);
    b->latestMedia = b->lastIndicatedMedia;
    failHeld = b->requestHeld != 0;
    b->requestHeld = 0;
  }
  ksupport::ReleaseLock(&b->requestLock);
  if (failHeld) RequestComplete(b, &b->request, NDIS_STATUS_FAILURE);
}

NDIS_STATUS Forward(NetwedgeBinding* b, NDIS_REQUEST_TYPE type, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* done,
                    ULONG* needed) {
  ksupport::AcquireLock(&b->requestLock);
  const ULONG state = b->power.state;
  if (state != kRunning && state != kMiniportBack) {
    ksupport::ReleaseLock(&b->requestLock);
    return NDIS_STATUS_FAILURE;
  }
  b->request.RequestType = type;
  b->request.Oid = oid;
  b->request.InformationBuffer = buffer;
  b->request.InformationBufferLength = length;
  b->request.BytesWritten = 0;
  b->request.BytesNeeded = 0;
  b->callerWritten = done;
  b->callerNeeded = needed;
  if (state == kMiniportBack) {
    b->requestHeld = 1;
    ksupport::ReleaseLock(&b->requestLock);
    return NDIS_STATUS_PENDING;
  }
  b->requestOutstanding = 1;
  ksupport::ReleaseLock(&b->requestLock);
  NDIS_STATUS status;
  NdisRequest(&status, b->bindingHandle, &b->request);
  if (status == NDIS_STATUS_PENDING) return NDIS_STATUS_PENDING;
  if (type == NdisRequestSetInformation) {
    b->requestOutstanding = 0;
    *done = b->request.BytesWritten;
    *needed = b->request.BytesNeeded;
    return status;
  }
  RequestComplete(b, &b->request, status);
  return NDIS_STATUS_PENDING;
}

}  // namespace

bool BindingRunning(const NetwedgeBinding* binding) {
  return binding != nullptr && ReadShared(binding->power.state) == kRunning;
}

void BindAdapter(NDIS_STATUS* status, NDIS_HANDLE, UNICODE_STRING*, PVOID section, PVOID) {
  NetwedgeState* state = State();
  NDIS_HANDLE config;
  NdisOpenProtocolConfiguration(status, &config, static_cast<UNICODE_STRING*>(section));
  if (*status != NDIS_STATUS_SUCCESS) return;
  NDIS_CONFIGURATION_PARAMETER* upper = nullptr;
  UNICODE_STRING keyword;
  RtlInitUnicodeString(&keyword, u"UpperBindings");
  NdisReadConfiguration(status, &upper, config, &keyword, NdisParameterString);
  auto* b = *status == NDIS_STATUS_SUCCESS
                ? static_cast<NetwedgeBinding*>(ksupport::DefaultAllocate(sizeof(NetwedgeBinding)))
                : nullptr;
  if (b != nullptr) {
    std::memset(static_cast<void*>(b), 0, sizeof *b);
    void* nameBlock = ksupport::DefaultAllocate(sizeof(ksupport::KernelString));
    b->name = nameBlock != nullptr ? new (nameBlock) ksupport::KernelString(upper->StringData, NonPagedPool) : nullptr;
  }
  NdisCloseConfiguration(config);
  if (*status != NDIS_STATUS_SUCCESS) return;
  if (b == nullptr || b->name == nullptr) {
    if (b != nullptr) ksupport::DefaultFree(b);
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  b->lastIndicatedMedia = NDIS_STATUS_RESOURCES;
  b->latestMedia = NDIS_STATUS_RESOURCES;
  b->power.state = kUnbound;
  b->power.miniportPower = kD3;
  b->power.adapterPower = kD3;
  b->physicalMedium = 0xFFFFFFFF;
  b->minStackSize = state->minStackSize;
  b->chainEnabled = 1;
  NdisInitializeEvent(&b->openEvent);
  NdisInitializeEvent(&b->closeEvent);
  ksupport::InitializeSpinLockObject(&b->requestLock);
  ksupport::InitializeSpinLockObject(&b->queueLock);
  b->receiveQueue.Initialize(offsetof(NetwedgePacket, queueLinks), &b->queueLock);
  state->bindings.LockedAppend(b);

  LockedStep(b, kEventBindStep);
  b->registry = state->registry;
  NDIS_STATUS openError;
  UINT selected = 0;
  NDIS_MEDIUM media[] = {NdisMedium802_3, NdisMediumWan};
  NdisResetEvent(&b->openEvent);
  NdisOpenAdapter(status, &openError, &b->bindingHandle, &selected, media, 2, state->protocol, b, b->name->Counted(), 0,
                  nullptr);
  if (*status == NDIS_STATUS_PENDING) {
    NdisWaitEvent(&b->openEvent, 0);
    *status = b->lastStatus;
  }
  if (*status == NDIS_STATUS_SUCCESS && selected > 1) *status = NDIS_STATUS_UNSUPPORTED_MEDIA;
  if (*status == NDIS_STATUS_SUCCESS) {
    b->medium = media[selected];
    ULONG total = 0;
    *status = OwnQuery(b, OID_GEN_MAXIMUM_TOTAL_SIZE, &total, 4);
    b->maxFrame = total > state->maxPacketSize ? total : state->maxPacketSize;
  }
  if (*status == NDIS_STATUS_SUCCESS) {
    UCHAR address[8] = {};
    *status = OwnQuery(b, b->medium == NdisMediumWan ? OID_WAN_CURRENT_ADDRESS : OID_802_3_CURRENT_ADDRESS, address, 8);
    if (*status == NDIS_STATUS_SUCCESS) {
      b->adapterAddress.length = 6;
      std::memcpy(b->adapterAddress.bytes, address, 6);
    }
  }
  if (*status == NDIS_STATUS_SUCCESS) {
    ULONG physical = 0;
    if (OwnQuery(b, OID_GEN_PHYSICAL_MEDIUM, &physical, 4) == NDIS_STATUS_SUCCESS) b->physicalMedium = physical;
    *status = CreatePool(&b->sendPool, state->poolSize, b->maxFrame, false);
  }
  if (*status == NDIS_STATUS_SUCCESS) *status = CreatePool(&b->receivePool, state->poolSize, b->maxFrame, true);
  if (*status == NDIS_STATUS_SUCCESS) {
    LockedStep(b, kEventBindStep);
    b->driverHandle = state->miniportDriver;
    NdisResetEvent(&b->closeEvent);
    *status = NdisIMInitializeDeviceInstanceEx(state->miniportDriver, b->name->Counted(), b);
    if (*status != NDIS_STATUS_SUCCESS) NdisSetEvent(&b->closeEvent);
  }
  if (*status != NDIS_STATUS_SUCCESS) {
    RemoveBinding(b);
    DestroyBinding(b);
    return;
  }
  ksupport::AcquireLock(&state->lock);
  for (void* at = state->bindings.head(); at != nullptr; at = state->bindings.Next(at)) {
    auto* other = static_cast<NetwedgeBinding*>(at);
    if (other != b && other->adapterAddress.length == b->adapterAddress.length &&
        std::memcmp(other->adapterAddress.bytes, b->adapterAddress.bytes, b->adapterAddress.length) == 0) {
      WriteShared<UCHAR>(other->chainEnabled, 0);
    }
  }
  ksupport::ReleaseLock(&state->lock);
}

void UnbindAdapter(NDIS_STATUS* status, NDIS_HANDLE context, NDIS_HANDLE) {
  auto* b = static_cast<NetwedgeBinding*>(context);
  if (RemoveBinding(b)) DestroyBinding(b);
  *status = NDIS_STATUS_SUCCESS;
}

void OpenAdapterComplete(NDIS_HANDLE context, NDIS_STATUS status, NDIS_STATUS) {
  auto* b = static_cast<NetwedgeBinding*>(context);
  b->lastStatus = status;
  NdisSetEvent(&b->openEvent);
}

void CloseAdapterComplete(NDIS_HANDLE context, NDIS_STATUS status) {
  auto* b = static_cast<NetwedgeBinding*>(context);
  b->lastStatus = status;
  NdisSetEvent(&b->closeEvent);
}

void ResetComplete(NDIS_HANDLE, NDIS_STATUS) {}

void RequestComplete(NDIS_HANDLE context, NDIS_REQUEST* request, NDIS_STATUS status) {
  auto* b = static_cast<NetwedgeBinding*>(context);
  b->requestOutstanding = 0;
  if (request->RequestType == NdisRequestQueryInformation && status == NDIS_STATUS_SUCCESS) {
    switch (request->Oid) {
      case OID_802_3_PERMANENT_ADDRESS:
      case OID_802_3_CURRENT_ADDRESS:
        if (request->BytesWritten > 6) request->BytesWritten = 6;
        if (request->BytesNeeded > 6) request->BytesNeeded = 6;
        break;
      case OID_GEN_VENDOR_ID:
        if (request->BytesWritten > 4) request->BytesWritten = 4;
        if (request->BytesNeeded > 4) request->BytesNeeded = 4;
        break;
      case OID_GEN_MAC_OPTIONS:
        if (request->InformationBufferLength >= 4) {
          ULONG options;
          std::memcpy(&options, request->InformationBuffer, 4);
          options &= ~NDIS_MAC_OPTION_NO_LOOPBACK;
          std::memcpy(request->InformationBuffer, &options, 4);
        }
        break;
      case OID_PNP_CAPABILITIES:
        if (request->InformationBufferLength < sizeof(NDIS_PNP_CAPABILITIES)) {
          request->BytesNeeded = sizeof(NDIS_PNP_CAPABILITIES);
          status = NDIS_STATUS_RESOURCES;
        } else {
          auto* capabilities = static_cast<NDIS_PNP_CAPABILITIES*>(request->InformationBuffer);
          capabilities->WakeUpCapabilities = {NdisDeviceStateUnspecified, NdisDeviceStateUnspecified,
                                              NdisDeviceStateUnspecified};
          request->BytesWritten = sizeof(NDIS_PNP_CAPABILITIES);
          b->power.miniportPower = kD0;
          b->power.adapterPower = kD0;
        }
        break;
      default:
        break;
    }
  }
  if (b->ownQueryBuffer != nullptr && request->InformationBuffer == b->ownQueryBuffer) {
    b->lastStatus = status;
    NdisSetEvent(&b->openEvent);
    return;
  }
  if (b->callerWritten != nullptr) *b->callerWritten = request->BytesWritten;
  if (b->callerNeeded != nullptr) *b->callerNeeded = request->BytesNeeded;
  if (request->RequestType == NdisRequestQueryInformation) {
    NdisMQueryInformationComplete(b->miniportHandle, status);
  } else {
    NdisMSetInformationComplete(b->miniportHandle, status);
  }
}

void ProtocolStatus(NDIS_HANDLE context, NDIS_STATUS status, PVOID buffer, UINT bytes) {
  auto* b = static_cast<NetwedgeBinding*>(context);
  const bool media = status == NDIS_STATUS_MEDIA_CONNECT || status == NDIS_STATUS_MEDIA_DISCONNECT;
  if (BindingRunning(b)) {
    if (media) b->lastIndicatedMedia = status;
    NdisMIndicateStatus(b->miniportHandle, status, buffer, bytes);
  } else if (media && b->miniportHandle != nullptr) {
    b->latestMedia = status;
  }
}

void ProtocolStatusComplete(NDIS_HANDLE context) {
  auto* b = static_cast<NetwedgeBinding*>(context);
  if (BindingRunning(b)) NdisMIndicateStatusComplete(b->miniportHandle);
}

NDIS_STATUS ProtocolPnPEvent(NDIS_HANDLE context, NET_PNP_EVENT* event) {
  auto* b = static_cast<NetwedgeBinding*>(context);
  if (event->NetEvent == NetEventReconfigure && b == nullptr) {
    NdisReEnumerateProtocolBindings(State()->protocol);
    return NDIS_STATUS_SUCCESS;
  }
  if (event->NetEvent != NetEventSetPower || b == nullptr || event->BufferLength < 4) return NDIS_STATUS_SUCCESS;
  ULONG power;
  std::memcpy(&power, event->Buffer, 4);
  ksupport::AcquireLock(&b->requestLock);
  b->power.adapterPower = power;
  if (power != kD0) {
    Step(b, kEventLeaveD0);
  } else if (b->power.miniportPower == kD0) {
    Step(b, kEventBothD0);
  }
  const bool held = b->requestHeld != 0;
  ksupport::ReleaseLock(&b->requestLock);
  if (power != kD0) {
    while (b->requestOutstanding != 0 || InterlockedRead(&b->sendPool.out) != 0) NdisMSleep(2);
  } else if (held) {
    ksupport::AcquireLock(&b->requestLock);
    b->requestHeld = 0;
    b->requestOutstanding = 1;
    ksupport::ReleaseLock(&b->requestLock);
    NDIS_STATUS status;
    NdisRequest(&status, b->bindingHandle, &b->request);
    if (status != NDIS_STATUS_PENDING) RequestComplete(b, &b->request, status);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MiniportInitialize(NDIS_STATUS*, UINT* selected, NDIS_MEDIUM* media, UINT count, NDIS_HANDLE handle,
                               NDIS_HANDLE) {
  auto* b = static_cast<NetwedgeBinding*>(NdisIMGetDeviceContext(handle));
  b->miniportHandle = handle;
  UINT index = count;
  for (UINT i = 0; i < count; ++i) {
    if (media[i] == NdisMedium802_3) {  // a WAN adapter is shown as Ethernet
      index = i;
      break;
    }
  }
  if (index == count) {
    NdisSetEvent(&b->closeEvent);
    return NDIS_STATUS_UNSUPPORTED_MEDIA;
  }
  *selected = index;
  NdisMSetAttributesEx(handle, b, 0,
                       NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT | NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT |
                           NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER | NDIS_ATTRIBUTE_DESERIALIZE |
                           NDIS_ATTRIBUTE_NO_HALT_ON_SUSPEND,
                       NdisInterfaceInternal);
  b->lastIndicatedMedia = NDIS_STATUS_MEDIA_CONNECT;
  ksupport::AcquireLock(&b->requestLock);
  b->power.adapterPower = kD0;
  b->power.miniportPower = kD0;
  Step(b, kEventBothD0);
  ksupport::ReleaseLock(&b->requestLock);
  NTSTATUS status = RegisterControlDevice();
  NdisSetEvent(&b->closeEvent);
  return status;
}

void MiniportHalt(NDIS_HANDLE context) {
  auto* b = static_cast<NetwedgeBinding*>(context);
  const ULONG state = b->power.state;
  DeregisterControlDevice();
  CloseAdapter(b);
  if (state != kClosing && RemoveBinding(b)) DestroyBinding(b);
}

NDIS_STATUS MiniportQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* written,
                                     ULONG* needed) {
  auto* b = static_cast<NetwedgeBinding*>(context);
  if (oid == OID_GEN_SUPPORTED_GUIDS || oid == OID_TCP_TASK_OFFLOAD) return NDIS_STATUS_NOT_SUPPORTED;
  if (oid == OID_PNP_QUERY_POWER) return NDIS_STATUS_SUCCESS;
  return Forward(b, NdisRequestQueryInformation, oid, buffer, length, written, needed);
}

NDIS_STATUS MiniportSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* read,
                                   ULONG* needed) {
  auto* b = static_cast<NetwedgeBinding*>(context);
  if (oid != OID_PNP_SET_POWER) return Forward(b, NdisRequestSetInformation, oid, buffer, length, read, needed);
  *read = 0;
  *needed = 4;
  if (length < 4) return NDIS_STATUS_INVALID_LENGTH;
  ULONG power;
  std::memcpy(&power, buffer, 4);
  if (b->power.miniportPower > kD0 && power > kD0) return NDIS_STATUS_FAILURE;
  NDIS_STATUS indicate = 0;
  SetMiniportPower(b, power, &indicate);
  if (indicate != 0) {
    NdisMIndicateStatus(b->miniportHandle, indicate, nullptr, 0);
    NdisMIndicateStatusComplete(b->miniportHandle);
  }
  *read = 4;
  *needed = 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MiniportReset(BOOLEAN* addressingReset, NDIS_HANDLE) {
  *addressingReset = kFalse;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace netwedge
