// The client registry: attaching clients through their platform
// connection, the callback tables they register and release, and the
// detaching of every client at unload.
#include <cstring>

#include "drivers/ksupport/pool.h"
#include "drivers/netwedge/netwedge_records.h"

namespace netwedge {
namespace {

const Slot kRegistryOperations[] = {reinterpret_cast<Slot>(&QueryInterface), reinterpret_cast<Slot>(&ReleaseInterface)};

void Wait(LONGLONG milliseconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -milliseconds * 10000;
  KeDelayExecutionThread(KernelMode, kFalse, &interval);
}

void DetachClient(ClientRegistry* registry, ClientRecord* record) {
  void* connection = record->connection;
  SlotOf<ConnectionDisconnectFn>(connection, kConnectionDisconnect)(connection, &kInterfaceGuid);
  InterlockedDecrement(&registry->clientCount);
  SlotOf<ConnectionReleaseFn>(connection, kConnectionRelease)(connection);
  ksupport::DefaultFree(record);
}

}  // namespace

ClientRegistry* CreateRegistry() {
  auto* registry = static_cast<ClientRegistry*>(ksupport::DefaultAllocate(sizeof(ClientRegistry)));
  if (registry == nullptr) return nullptr;
  std::memset(static_cast<void*>(registry), 0, sizeof *registry);
  registry->operations = kRegistryOperations;
  registry->service.guid = kInterfaceGuid;
  registry->service.size = sizeof(ServiceInterface);
  registry->service.resume = ResumePacket;
  registry->service.resumeAgain = ResumePacket;
  registry->service.createInjectRequest = CreateInjectRequest;
  registry->service.injectPacket = InjectPacket;
  ksupport::InitializeNoLock(&registry->noLock);
  registry->tables.Initialize(offsetof(CallbackTableEntry, links), &registry->noLock);
  registry->clients.Initialize(offsetof(ClientRecord, links), &registry->noLock);
  registry->lock.Initialize();
  return registry;
}

void DestroyRegistry(ClientRegistry* registry) {
  WriteShared<UCHAR>(registry->shuttingDown, 1);
  for (;;) {
    registry->lock.AcquireExclusive();
    auto* record = static_cast<ClientRecord*>(registry->clients.PopHead());
    registry->lock.ReleaseExclusive();
    if (record == nullptr) break;
    DetachClient(registry, record);
  }
  for (;;) {
    registry->lock.AcquireExclusive();
    const bool empty = registry->tables.count() == 0;
    registry->lock.ReleaseExclusive();
    if (empty) break;
    Wait(200);
  }
  registry->lock.Free();
  ksupport::DefaultFree(registry);
}

NTSTATUS AttachClient(ClientRegistry* registry, ksupport::PlatformServiceTable* services) {
  void* connection = nullptr;
  NTSTATUS status = services->connectClient(registry, &connection);
  if (status != STATUS_SUCCESS) return status;
  auto* record = static_cast<ClientRecord*>(ksupport::DefaultAllocate(sizeof(ClientRecord)));
  if (record == nullptr) {
    SlotOf<ConnectionReleaseFn>(connection, kConnectionRelease)(connection);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  record->connection = connection;
  if (InterlockedIncrement(&registry->clientCount) >= kClientLimit) {
    InterlockedDecrement(&registry->clientCount);
    SlotOf<ConnectionReleaseFn>(connection, kConnectionRelease)(connection);
    ksupport::DefaultFree(record);
    return STATUS_UNSUCCESSFUL;
  }
  if (!SlotOf<ConnectionConnectFn>(connection, kConnectionConnect)(connection, &kInterfaceGuid, 0)) {
    InterlockedDecrement(&registry->clientCount);
    ksupport::DefaultFree(record);
    SlotOf<ConnectionReleaseFn>(connection, kConnectionRelease)(connection);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  registry->lock.AcquireExclusive();
  if (ReadShared(registry->shuttingDown)) {
    registry->lock.ReleaseExclusive();
    DetachClient(registry, record);
    return STATUS_UNSUCCESSFUL;
  }
  registry->clients.Append(record);
  registry->lock.ReleaseExclusive();
  return STATUS_SUCCESS;
}

BOOLEAN QueryInterface(void* object, const GUID* guid, void** serviceInterface, void* callbackTable) {
  auto* registry = static_cast<ClientRegistry*>(object);
  if (guid == nullptr || !(*guid == kInterfaceGuid)) return kFalse;
  auto* entry = static_cast<CallbackTableEntry*>(ksupport::DefaultAllocate(sizeof(CallbackTableEntry)));
  if (entry == nullptr) return kFalse;
  std::memset(static_cast<void*>(entry), 0, sizeof *entry);
  entry->table = static_cast<ClientCallbackTable*>(callbackTable);
  entry->references.Initialize(&registry->lock, 0, 0);
  registry->lock.AcquireExclusive();
  for (void* at = registry->tables.head(); at != nullptr; at = registry->tables.Next(at)) {
    if (static_cast<CallbackTableEntry*>(at)->table == entry->table) {
      registry->lock.ReleaseExclusive();
      entry->references.Free();
      ksupport::DefaultFree(entry);
      return kFalse;
    }
  }
  registry->tables.Append(entry);
  entry->references.AddToBase();
  registry->lock.ReleaseExclusive();
  *serviceInterface = &registry->service;
  return kTrue;
}

void ReleaseInterface(void* object, const GUID*, void*, void* callbackTable) {
  auto* registry = static_cast<ClientRegistry*>(object);
  registry->lock.AcquireExclusive();
  CallbackTableEntry* entry = nullptr;
  for (void* at = registry->tables.head(); at != nullptr; at = registry->tables.Next(at)) {
    if (static_cast<CallbackTableEntry*>(at)->table == callbackTable) entry = static_cast<CallbackTableEntry*>(at);
  }
  if (entry != nullptr) registry->tables.Unlink(entry);
  registry->lock.ReleaseExclusive();
  if (entry == nullptr) return;
  // Packets that snapshotted this table hold references until they finish.
  if (entry->references.SubtractFromBase() != 0) {
    while (entry->references.Total() != 0) Wait(50);
  }
  entry->references.Free();
  ksupport::DefaultFree(entry);
}

}  // namespace netwedge
