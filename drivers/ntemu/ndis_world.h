// The emulated NDIS: the world an intermediate driver runs in, seen from its
// two edges. Below it are lower adapters (EmulatedAdapter: the miniports of
// network cards, whose frames a test or a real-frame back end supplies and
// receives); above it are the protocols bound to its virtual miniports
// (UpperProtocol: what the system's protocol stack would be). One world
// exists at a time, inside an EmulatedKernel; the driver's NDIS calls
// (ndis.h) reach it.
//
// Handlers run on the thread that caused them, at the IRQL NDIS would use:
// receive indications and sends at DISPATCH_LEVEL, bind, unbind, power
// events and device-instance calls at PASSIVE_LEVEL.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drivers/ntemu/ndis.h"

namespace ntemu {

class NdisWorld;
struct NdisOpen;
struct VirtualMiniport;

using MacAddress = std::array<UCHAR, 6>;

struct AdapterConfig {
  std::u16string name;          // "\Device\{...}"
  std::u16string upperBinding;  // the driver's "UpperBindings" for this adapter: its virtual miniport's name
  NDIS_MEDIUM medium = NdisMedium802_3;
  MacAddress address{};
  ULONG maximumTotalSize = 1500;         // OID_GEN_MAXIMUM_TOTAL_SIZE
  std::optional<ULONG> physicalMedium;   // OID_GEN_PHYSICAL_MEDIUM; unanswered when empty
  ULONG macOptions = 0;                  // OID_GEN_MAC_OPTIONS
  bool pendSends = false;     // sends are held until CompleteSends
  bool pendRequests = false;  // requests are held until CompleteRequests
  bool pendTransfers = false; // look-ahead transfers are held until CompleteTransfers
  ULONG receiveSlots = 64;    // frames that may be indicated and not yet returned; then frames go up copied
};

// A network card's miniport below the driver.
class EmulatedAdapter {
 public:
  // Called for every frame a bound protocol sends, on the sender's thread.
  using FrameSink = std::function<void(const UCHAR* frame, std::size_t bytes)>;

  EmulatedAdapter(NdisWorld& world, AdapterConfig config, FrameSink sink);
  ~EmulatedAdapter();
  EmulatedAdapter(const EmulatedAdapter&) = delete;
  EmulatedAdapter& operator=(const EmulatedAdapter&) = delete;

  const AdapterConfig& config() const { return m_config; }

  // Indicates `frame` to every open binding through the receive-packet road,
  // at DISPATCH_LEVEL. The frame is split into buffers at `splits` (offsets).
  // With every receive slot in use the packet carries NDIS_STATUS_RESOURCES,
  // as a card short of buffers does; `status` forces that. Returns the
  // references the protocols kept.
  LONG IndicatePacket(const UCHAR* frame, std::size_t bytes, NDIS_STATUS status = NDIS_STATUS_SUCCESS,
                      const std::vector<std::size_t>& splits = {});
  // Indicates `frame` through the look-ahead road: the 14-byte header and at
  // most `lookAhead` bytes after it; the rest is fetched with
  // NdisTransferData. Returns the first protocol's answer.
  NDIS_STATUS IndicateLookAhead(const UCHAR* frame, std::size_t bytes, std::size_t lookAhead,
                                UINT headerSize = 14);
  // Completes the look-ahead transfers held (pendTransfers).
  void CompleteTransfers(NDIS_STATUS status);
  void IndicateStatus(NDIS_STATUS status, const void* buffer, UINT bytes);

  // What the adapter answers to a query; a set stores the value.
  void SetOidAnswer(NDIS_OID oid, std::vector<UCHAR> value);
  std::vector<NDIS_OID> RequestsSeen() const;
  // Completes the requests held (pendRequests) with their answers.
  void CompleteRequests();
  std::size_t HeldRequests() const;

  // Sends held (pendSends) and their completion.
  std::size_t HeldSends() const;
  void CompleteSends(NDIS_STATUS status);

  // Indicated packets that a protocol still holds.
  std::size_t PacketsOut() const;
  // Waits (bounded) until no indicated packet is held; false on time-out.
  bool WaitPacketsReturned(int milliseconds = 10000) const;

  // ---- for the emulated NDIS ----
  struct ReceiveSlot;
  bool Owns(const NDIS_PACKET* packet) const { return packet != nullptr && packet->Private.Pool == m_packetPool; }
  NDIS_STATUS Answer(NDIS_REQUEST* request);
  NDIS_STATUS Send(NdisOpen* open, NDIS_PACKET* packet);
  void Returned(NDIS_PACKET* packet);
  NDIS_STATUS Transfer(NdisOpen* open, NDIS_HANDLE receiveContext, UINT offset, UINT bytes, NDIS_PACKET* packet,
                       UINT* transferred);
  bool HoldRequest(NdisOpen* open, NDIS_REQUEST* request);
  // True (the open is marked closing) when sends of `open` are still held
  // or their completions still run.
  bool CloseWhenSendsDone(NdisOpen* open);

 private:
  void Recycle(ReceiveSlot* slot);
  // Sends of `open` held or being completed; called under m_mutex.
  bool HasSendsOf(const NdisOpen* open) const;

  NdisWorld& m_world;
  AdapterConfig m_config;
  FrameSink m_sink;
  NDIS_HANDLE m_packetPool = nullptr;
  NDIS_HANDLE m_bufferPool = nullptr;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_returned;
  std::map<NDIS_OID, std::vector<UCHAR>> m_answers;
  std::vector<NDIS_OID> m_requestsSeen;
  std::vector<std::pair<NdisOpen*, NDIS_REQUEST*>> m_heldRequests;
  std::vector<std::pair<NdisOpen*, NDIS_PACKET*>> m_heldSends;
  // The opens of sends that CompleteSends took and is completing, one entry
  // a send.
  std::vector<NdisOpen*> m_completingSends;
  struct HeldTransfer {
    NdisOpen* open;
    NDIS_PACKET* packet;
    UINT bytes;
  };
  std::vector<HeldTransfer> m_heldTransfers;
  std::vector<std::unique_ptr<ReceiveSlot>> m_slots;
  std::size_t m_slotsOut = 0;
};

// A protocol bound to a virtual miniport of the driver: it sends frames down
// and takes the frames indicated up.
class UpperProtocol {
 public:
  using ReceiveSink = std::function<void(const UCHAR* frame, std::size_t bytes)>;
  using StatusSink = std::function<void(NDIS_STATUS status)>;

  // Binds to the initialised virtual miniport `instance`; bound() tells whether it exists.
  UpperProtocol(NdisWorld& world, const std::u16string& instance, ReceiveSink sink);
  ~UpperProtocol();
  UpperProtocol(const UpperProtocol&) = delete;
  UpperProtocol& operator=(const UpperProtocol&) = delete;

  bool bound() const { return m_miniport != nullptr; }
  // Indicated packets are kept, not returned, until ReturnKept (as a protocol that queues them).
  void KeepPackets(bool keep) { m_keep = keep; }
  void ReturnKept();
  void OnStatus(StatusSink sink) { m_statusSink = std::move(sink); }

  // Sends a frame (split into buffers at `splits`) through the miniport's
  // send handler at DISPATCH_LEVEL. A pending send completes later; the
  // result of every send is in Completions().
  NDIS_STATUS Send(const UCHAR* frame, std::size_t bytes, const std::vector<std::size_t>& splits = {});
  std::vector<NDIS_STATUS> Completions() const;
  std::size_t SendsPending() const;
  bool WaitSendsComplete(int milliseconds = 10000) const;

  // A query or set through the miniport; a pending one is waited for (bounded).
  NDIS_STATUS Query(NDIS_OID oid, void* buffer, ULONG bytes, ULONG* written, ULONG* needed);
  NDIS_STATUS Set(NDIS_OID oid, void* buffer, ULONG bytes, ULONG* read, ULONG* needed);
  // A query that may stay pending: its status now (PENDING while held).
  NDIS_STATUS StartQuery(NDIS_OID oid, void* buffer, ULONG bytes);
  // Waits (bounded) for the pending request; its final status.
  NDIS_STATUS FinishRequest(ULONG* written, ULONG* needed, int milliseconds = 10000);

  // ---- for the emulated NDIS ----
  void Indicated(NDIS_PACKET* packet);
  void SendCompleted(NDIS_PACKET* packet, NDIS_STATUS status);
  void RequestCompleted(NDIS_STATUS status);
  void StatusIndicated(NDIS_STATUS status);
  void MiniportGone();

 private:
  NDIS_STATUS StartRequest(NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, ULONG bytes);
  NDIS_STATUS Request(NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, ULONG bytes, ULONG* done, ULONG* needed);

  NdisWorld& m_world;
  VirtualMiniport* m_miniport = nullptr;
  ReceiveSink m_sink;
  StatusSink m_statusSink;
  bool m_keep = false;
  NDIS_HANDLE m_packetPool = nullptr;
  NDIS_HANDLE m_bufferPool = nullptr;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<NDIS_PACKET*> m_kept;
  std::map<NDIS_PACKET*, std::vector<UCHAR>> m_pending;
  std::vector<NDIS_STATUS> m_completions;
  bool m_requestPending = false;
  bool m_requestDone = false;
  NDIS_STATUS m_requestStatus = NDIS_STATUS_SUCCESS;
  ULONG m_written = 0;
  ULONG m_needed = 0;
};

class NdisWorld {
 public:
  struct Config {
    // Whether the NDIS image has the optional routines (NDIS 5.1 and later).
    bool hasPacketStackRoutines = true;
    // Whether indicated and sent packets have a free stack location left
    // (so an intermediate driver may pass the same packet on).
    bool packetStacks = true;
  };

  NdisWorld();
  explicit NdisWorld(Config config);
  ~NdisWorld();
  NdisWorld(const NdisWorld&) = delete;
  NdisWorld& operator=(const NdisWorld&) = delete;

  // The world that exists now; null when none does. Never creates one.
  static NdisWorld* Current();
  const Config& config() const { return m_config; }

  // Offers `adapter` to every registered protocol's bind handler (PASSIVE_LEVEL
  // on the calling thread). The first failing status, or success.
  NDIS_STATUS BindAdapter(EmulatedAdapter& adapter);
  // Asks every binding open on `adapter` to unbind.
  NDIS_STATUS UnbindAdapter(EmulatedAdapter& adapter);
  // A power event for every binding open on `adapter`.
  NDIS_STATUS SetAdapterPower(EmulatedAdapter& adapter, NDIS_DEVICE_POWER_STATE state);
  NDIS_STATUS SendPnPEvent(EmulatedAdapter* adapter, NET_PNP_EVENT_CODE code, PVOID buffer, ULONG bytes);
  // The names of the virtual miniports initialised now.
  std::vector<std::u16string> VirtualMiniports() const;
  // Unloads the driver: its unload handler, as the system does once every
  // binding is gone.
  void UnloadDriver();

  // An I/O request to a device that a driver registered with
  // NdisMRegisterDevice; STATUS_NO_SUCH_DEVICE when there is none. The
  // request must be completed exactly once.
  NTSTATUS CallDevice(const std::u16string& name, UCHAR majorFunction, ULONG code, void* buffer, ULONG bytes);
  bool HasDevice(const std::u16string& name) const;

  // Reports every packet pool, buffer pool, descriptor and open still present
  // as a leak. True when there was none.
  bool CheckBalanced();

  // Internal state shared by the NDIS calls' implementation files.
  struct State;
  State& state() { return *m_state; }

 private:
  Config m_config;
  std::unique_ptr<State> m_state;
};

}  // namespace ntemu
