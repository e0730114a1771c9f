// The emulated NDIS's inner state, shared by the files that implement the
// NDIS calls. Not for drivers or tests.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "drivers/ntemu/kernel_state.h"
#include "drivers/ntemu/ndis_world.h"

namespace ntemu {

// What NDIS_PACKET::EmulatorState and NDIS_BUFFER::EmulatorState hold.
inline constexpr ULONG_PTR kDescriptorInUse = 0x4B435041;  // "APCK"
inline constexpr ULONG_PTR kDescriptorFree = 0x45455246;   // "FREE"

struct PacketPoolState {
  UINT capacity = 0;
  UINT out = 0;
  std::vector<std::unique_ptr<NDIS_PACKET>> packets;
  std::vector<NDIS_PACKET*> free;
};

struct BufferPoolState {
  UINT capacity = 0;
  UINT out = 0;
  std::vector<std::unique_ptr<NDIS_BUFFER>> buffers;
  std::vector<NDIS_BUFFER*> free;
};

struct ProtocolRecord {
  NDIS_PROTOCOL_CHARACTERISTICS characteristics{};
  std::u16string name;
};

struct MiniportDriverRecord {
  NDIS_MINIPORT_CHARACTERISTICS characteristics{};
  ProtocolRecord* protocol = nullptr;
};

struct WrapperRecord {
  DRIVER_OBJECT* driver = nullptr;
  void (*unload)(DRIVER_OBJECT* driver) = nullptr;
};

// One protocol's open of a lower adapter.
struct NdisOpen {
  ProtocolRecord* protocol;
  NDIS_HANDLE bindingContext;
  EmulatedAdapter* adapter;
  bool closing = false;  // closed with sends still at the adapter; completes when they do
};
// Forgets a closed open.
void EraseOpen(NdisOpen* open);

struct VirtualMiniport {
  std::u16string name;
  MiniportDriverRecord* driver = nullptr;
  NDIS_HANDLE deviceContext = nullptr;
  NDIS_HANDLE miniportContext = nullptr;
  bool initialized = false;
  bool halting = false;
  ULONG attributes = 0;
  UpperProtocol* upper = nullptr;
};

struct DeviceRecord {
  std::u16string name;
  std::u16string symbolicName;
  PDRIVER_DISPATCH dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
  DEVICE_OBJECT* object = nullptr;  // the kernel's device object, of the wrapper's driver
};

struct ConfigurationRecord {
  std::u16string upperBinding;
  std::vector<std::unique_ptr<NDIS_CONFIGURATION_PARAMETER>> parameters;
  std::vector<std::unique_ptr<std::u16string>> strings;
};

struct NdisWorld::State {
  mutable std::recursive_mutex mutex;
  std::mutex bindMutex;  // one bind handler at a time, so that `binding` names its adapter
  std::set<PacketPoolState*> packetPools;
  std::set<BufferPoolState*> bufferPools;
  std::vector<std::unique_ptr<WrapperRecord>> wrappers;
  std::vector<std::unique_ptr<ProtocolRecord>> protocols;
  std::vector<std::unique_ptr<MiniportDriverRecord>> drivers;
  std::vector<std::unique_ptr<NdisOpen>> opens;
  std::vector<std::unique_ptr<VirtualMiniport>> miniports;
  std::vector<std::unique_ptr<DeviceRecord>> devices;
  std::set<ConfigurationRecord*> configurations;
  std::vector<EmulatedAdapter*> adapters;
  // The adapter being offered to a bind handler, for its configuration.
  EmulatedAdapter* binding = nullptr;
};

NdisWorld& World();
// Raises the calling thread to DISPATCH_LEVEL for a handler call and back.
class AtDispatch {
 public:
  AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &m_old); }
  ~AtDispatch() { KeLowerIrql(m_old); }
  AtDispatch(const AtDispatch&) = delete;
  AtDispatch& operator=(const AtDispatch&) = delete;

 private:
  KIRQL m_old = PASSIVE_LEVEL;
};

NdisOpen* FindOpen(NDIS_HANDLE bindingHandle, const char* call);
VirtualMiniport* FindMiniport(NDIS_HANDLE miniportHandle, const char* call);
// The frame a packet's buffers carry.
std::vector<UCHAR> PacketBytes(NDIS_PACKET* packet);
// Fills a packet from `pool`s with `frame`, split at `splits`; false when a descriptor is missing.
bool BuildPacket(NDIS_HANDLE packetPool, NDIS_HANDLE bufferPool, UCHAR* frame, std::size_t bytes,
                 const std::vector<std::size_t>& splits, NDIS_PACKET** out);
// Frees the packet and the buffers chained to it.
void FreePacketAndBuffers(NDIS_PACKET* packet);

}  // namespace ntemu
