// netwedge's own records: the driver state, the client registry, the
// bindings with their pools, and the packet object, with the operations the
// driver's files call on each other. Clients see only client_interface.h.
#pragma once

#include "drivers/ksupport/kernel_string.h"
#include "drivers/ksupport/per_processor_counter.h"
#include "drivers/ksupport/per_processor_lock.h"
#include "drivers/ksupport/spin_lock_object.h"
#include "drivers/netwedge/client_interface.h"
#include "drivers/ntemu/ndis.h"

namespace netwedge {

// The flags and the binding state that the packet path reads without a lock
// (a byte or a word that another processor may change at any time).
template <class T>
T ReadShared(const volatile T& value) {
  return __atomic_load_n(&value, __ATOMIC_ACQUIRE);
}
template <class T>
void WriteShared(volatile T& value, T next) {
  __atomic_store_n(&value, next, __ATOMIC_RELEASE);
}

// Link pair of an element of a RecordList.
struct ListLinks {
  void* next;
  void* previous;
};

// An intrusive list: the links live inside the elements at a fixed offset;
// elements belong to the list's owner. The locked forms take `lock`.
class RecordList {
 public:
  void Initialize(std::size_t linkOffset, ksupport::SpinLockObject* lock);
  void Append(void* element);
  void Unlink(void* element);
  void* PopHead();
  bool Contains(void* element) const;
  bool RemoveIfMember(void* element);
  void LockedAppend(void* element);
  bool LockedRemoveIfMember(void* element);
  void* LockedPop();
  void* head() const { return m_head; }
  void* Next(void* element) const { return Links(element)->next; }
  LONG count() const { return m_count; }
  ksupport::SpinLockObject* lock() const { return m_lock; }

 private:
  ListLinks* Links(void* element) const { return reinterpret_cast<ListLinks*>(static_cast<UCHAR*>(element) + m_offset); }

  void* m_head = nullptr;
  void* m_tail = nullptr;
  std::size_t m_offset = 0;
  LONG m_count = 0;
  ksupport::SpinLockObject* m_lock = nullptr;
};

struct CallbackTableEntry {
  ClientCallbackTable* table;
  ListLinks links;
  ksupport::PerProcessorCounter references;
};

struct ClientRecord {
  void* connection;
  ListLinks links;
};

struct ClientRegistry {
  const Slot* operations;
  ServiceInterface service;
  RecordList tables;
  RecordList clients;
  ksupport::SpinLockObject noLock;
  ksupport::PerProcessorLock lock;
  LONG clientCount;
  volatile UCHAR shuttingDown;
  volatile UCHAR flushPending;
};

inline constexpr ULONG kInlineSnapshot = 10;
inline constexpr ULONG kMaxSnapshot = 256;
struct ClientSnapshot {
  CallbackTableEntry* inlineEntries[kInlineSnapshot];
  CallbackTableEntry** entries;
  ULONG next;
  ULONG count;
  ULONG capacity;
};

struct PacketDataCursor {
  const Slot* operations;
  NetwedgePacket* packet;
  NDIS_BUFFER* buffer;
  ULONG startOffset;
  ULONG64 position;
  ULONG64 chunks;  // 0 until counted
  bool contiguousDone;
};

struct NetwedgeBinding;
struct PacketPool;

// Packet flags.
inline constexpr ULONG kPacketInbound = 1;
inline constexpr ULONG kPacketContiguous = 2;
inline constexpr ULONG kPacketDropped = 4;
inline constexpr ULONG kPacketInjected = 8;
inline constexpr ULONG kPacketCarriesSource = 16;

inline constexpr ULONG kMediaInfoBytes = 76;
inline constexpr ULONG kMaxPayload = 9000;
inline constexpr ULONG kMaxFrame = 9014;

struct NetwedgePacket {
  const Slot* operations;
  void* reserved[2];
  NDIS_PACKET* ndisPacket;
  UCHAR* privateBuffer;  // tag "nrv6", `capacity` bytes
  NDIS_BUFFER* wholeBuffer;
  NDIS_BUFFER* payloadBuffer;
  NDIS_PACKET* source;
  ULONG capacity;
  const UCHAR* payload;
  ULONG payloadInFirst;
  ULONG frameLength;
  const UCHAR* frameStart;
  USHORT headerLength;
  USHORT frameType;
  NetwedgeBinding* binding;
  ULONG toTransfer;
  ULONG flags;
  PacketDataCursor cursor;
  ULONG medium;
  AddressRecord sourceAddress;
  AddressRecord destinationAddress;
  UCHAR mediaInfo[kMediaInfoBytes];
  ULONG mediaInfoBytes;
  KDPC dpc;
  UCHAR information[16];
  ClientSnapshot snapshot;
  PacketPool* pool;
  ListLinks queueLinks;  // the binding's receive queue
  NDIS_PACKET* ownPacket;  // netwedge's own descriptor, when it has one
};

struct PacketPool {
  NPAGED_LOOKASIDE_LIST objects;
  NDIS_HANDLE packets;
  NDIS_HANDLE buffers;
  LONG out;
  ULONG maxFrame;
  LONG cap;
  bool created;
  bool inbound;
};

struct InjectRequest {
  const Slot* operations;
  UCHAR information[16];
  AddressRecord adapterAddress;
  AddressRecord sourceAddress;
  AddressRecord destinationAddress;
  const UCHAR* payload;
  ULONG64 payloadLength;
  USHORT frameType;
  USHORT direction;
};

// Binding states.
enum BindingState : ULONG {
  kUnbound = 1,
  kOpening = 2,
  kInitialising = 3,
  kRunning = 4,
  kLowPower = 5,
  kMiniportBack = 6,
  kClosing = 7,
};
enum PowerEvent : ULONG { kEventClose = 0, kEventLeaveD0 = 1, kEventBothD0 = 2, kEventMiniportD0 = 3, kEventBindStep = 4 };

struct BindingPowerState {
  volatile ULONG state;
  ULONG miniportPower;
  ULONG adapterPower;
};

struct NetwedgeBinding {
  ClientRegistry* registry;
  PacketPool sendPool;
  PacketPool receivePool;
  ksupport::KernelString* name;
  NDIS_HANDLE bindingHandle;
  NDIS_HANDLE miniportHandle;
  NDIS_STATUS lastStatus;
  NDIS_STATUS lastIndicatedMedia;
  NDIS_STATUS latestMedia;
  NDIS_REQUEST request;
  ULONG* callerWritten;
  ULONG* callerNeeded;
  void* ownQueryBuffer;
  volatile UCHAR requestOutstanding;
  volatile UCHAR requestHeld;
  NDIS_EVENT openEvent;
  NDIS_EVENT closeEvent;
  ksupport::SpinLockObject requestLock;
  ksupport::SpinLockObject queueLock;
  BindingPowerState power;
  RecordList receiveQueue;
  ULONG medium;  // 0 802.3, 3 WAN
  ULONG physicalMedium;
  AddressRecord adapterAddress;
  ULONG maxFrame;
  ULONG minStackSize;
  NDIS_HANDLE driverHandle;
  volatile UCHAR chainEnabled;
  ListLinks links;  // the state's binding list
};

struct NetwedgeState {
  DRIVER_OBJECT* driver;
  DEVICE_OBJECT* controlDevice;
  ksupport::KernelString* registryPath;
  NDIS_HANDLE wrapper;
  NDIS_HANDLE protocol;
  NDIS_HANDLE miniportDriver;
  ULONG poolSize;
  ULONG maxPacketSize;
  ULONG minStackSize;
  RecordList bindings;
  ksupport::SpinLockObject lock;
  ClientRegistry* registry;
  ksupport::KernelString* deviceName;
  ksupport::KernelString* symbolicName;
  PDRIVER_DISPATCH dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1];
  NDIS_HANDLE deviceHandle;
  UCHAR registrationIdle;
  LONG deviceReferences;
  // IoGetStackLimits, found at the start (null before 5.1), and whether the
  // system lets it be called above APC_LEVEL.
  void (*stackLimits)(ULONG_PTR* low, ULONG_PTR* high);
  UCHAR stackLimitsAtRaisedIrql;
};

// ---- the driver (netwedge_driver.cpp) ----
NetwedgeState* State();
NTSTATUS RegisterControlDevice();
NTSTATUS DeregisterControlDevice();

// ---- the client registry (client_registry.cpp) ----
ClientRegistry* CreateRegistry();
void DestroyRegistry(ClientRegistry* registry);
NTSTATUS AttachClient(ClientRegistry* registry, ksupport::PlatformServiceTable* services);
BOOLEAN QueryInterface(void* registry, const GUID* guid, void** serviceInterface, void* callbackTable);
void ReleaseInterface(void* registry, const GUID* guid, void* ignored, void* callbackTable);

// ---- the client chain (client_chain.cpp) ----
// 0 pass, kPending held, or a failure (the packet is then dropped).
NTSTATUS StartChain(NetwedgeBinding* binding, NetwedgePacket* packet);
NTSTATUS RunClientChain(ClientRegistry* registry, NetwedgePacket* packet);
void ReleaseSnapshot(ClientSnapshot* snapshot);
void FreeSnapshotArray(ClientSnapshot* snapshot);
void FlushNotification(ClientRegistry* registry);
void ResumePacket(NetwedgePacket* packet);
InjectRequest* CreateInjectRequest();
NTSTATUS InjectPacket(InjectRequest* request);

// ---- the packet object (packet_object.cpp) ----
extern const Slot kPacketOperations[kPacketSlotCount];
// Parses the link header from the frame's first `firstBytes`; false when refused.
bool ParseLinkHeader(NetwedgePacket* packet, const UCHAR* frame, ULONG firstBytes);
// A private buffer of at least `bytes`; false when it cannot be had.
bool EnsurePrivateBuffer(NetwedgePacket* packet, ULONG bytes);
void ResetCursor(PacketDataCursor* cursor);

// ---- pools (packet_pool.cpp) ----
NDIS_STATUS CreatePool(PacketPool* pool, ULONG poolSize, ULONG maxFrame, bool inbound);
void DestroyPool(PacketPool* pool);
// An object with netwedge's own NDIS descriptor (when `withDescriptor`); null when none can be had.
NetwedgePacket* TakePacket(PacketPool* pool, NetwedgeBinding* binding, bool withDescriptor);
void ReturnPacket(NetwedgePacket* packet);

// ---- the roads (packet_roads.cpp) ----
void CompleteResumedPacket(NetwedgePacket* packet);
void PacketDpc(KDPC* dpc, PVOID context, PVOID, PVOID);
NDIS_STATUS MiniportSend(NDIS_HANDLE context, NDIS_PACKET* packet, UINT flags);
void ProtocolSendComplete(NDIS_HANDLE context, NDIS_PACKET* packet, NDIS_STATUS status);
LONG ProtocolReceivePacket(NDIS_HANDLE context, NDIS_PACKET* packet);
NDIS_STATUS ProtocolReceive(NDIS_HANDLE context, NDIS_HANDLE receiveContext, PVOID header, UINT headerSize,
                            PVOID lookAhead, UINT lookAheadSize, UINT packetSize);
void ProtocolTransferDataComplete(NDIS_HANDLE context, NDIS_PACKET* packet, NDIS_STATUS status, UINT transferred);
void ProtocolReceiveComplete(NDIS_HANDLE context);
void MiniportReturnPacket(NDIS_HANDLE context, NDIS_PACKET* packet);
NDIS_STATUS MiniportTransferData(NDIS_PACKET*, UINT*, NDIS_HANDLE, NDIS_HANDLE, UINT, UINT);

// ---- the binding (binding.cpp) ----
bool BindingRunning(const NetwedgeBinding* binding);
void BindAdapter(NDIS_STATUS* status, NDIS_HANDLE bindContext, UNICODE_STRING* deviceName, PVOID section, PVOID);
void UnbindAdapter(NDIS_STATUS* status, NDIS_HANDLE context, NDIS_HANDLE unbindContext);
void OpenAdapterComplete(NDIS_HANDLE context, NDIS_STATUS status, NDIS_STATUS openError);
void CloseAdapterComplete(NDIS_HANDLE context, NDIS_STATUS status);
void RequestComplete(NDIS_HANDLE context, NDIS_REQUEST* request, NDIS_STATUS status);
void ProtocolStatus(NDIS_HANDLE context, NDIS_STATUS status, PVOID buffer, UINT bytes);
void ProtocolStatusComplete(NDIS_HANDLE context);
NDIS_STATUS ProtocolPnPEvent(NDIS_HANDLE context, NET_PNP_EVENT* event);
void ResetComplete(NDIS_HANDLE context, NDIS_STATUS status);
NDIS_STATUS MiniportInitialize(NDIS_STATUS* openError, UINT* selected, NDIS_MEDIUM* media, UINT count,
                               NDIS_HANDLE handle, NDIS_HANDLE configuration);
void MiniportHalt(NDIS_HANDLE context);
NDIS_STATUS MiniportQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* written,
                                     ULONG* needed);
NDIS_STATUS MiniportSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* read,
                                   ULONG* needed);
NDIS_STATUS MiniportReset(BOOLEAN* addressingReset, NDIS_HANDLE context);

}  // namespace netwedge
