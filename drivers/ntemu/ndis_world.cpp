#include "drivers/ntemu/ndis_world.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/ntemu/ndis_state.h"

namespace ntemu {
namespace {

std::atomic<NdisWorld*> g_world{nullptr};

constexpr std::size_t kLargestFrame = 9018 + 64;
constexpr UINT kHostPackets = 16384;

std::vector<NdisOpen*> OpensOf(EmulatedAdapter* adapter) {
  std::lock_guard lock(World().state().mutex);
  std::vector<NdisOpen*> opens;
  for (auto& open : World().state().opens) {
    if (open->adapter == adapter) opens.push_back(open.get());
  }
  return opens;
}

std::vector<UCHAR> Bytes(const void* data, std::size_t bytes) {
  const auto* at = static_cast<const UCHAR*>(data);
  return std::vector<UCHAR>(at, at + bytes);
}

// What an adapter's look-ahead indication hands the protocols as its receive context.
struct LookAheadContext {
  const UCHAR* frame;
  std::size_t bytes;
  UINT headerSize;
};

}  // namespace

NdisWorld& World() {
  NdisWorld* world = g_world.load();
  if (world == nullptr) {
    std::fprintf(stderr, "NDIS call without an emulated NDIS\n");
    std::abort();
  }
  return *world;
}

// ---- EmulatedAdapter ----

struct EmulatedAdapter::ReceiveSlot {
  std::vector<UCHAR> bytes = std::vector<UCHAR>(kLargestFrame);
  NDIS_PACKET* packet = nullptr;
  LONG references = 0;
  bool out = false;
};

namespace {
constexpr LONG kIndicationBias = 1 << 20;
}

EmulatedAdapter::EmulatedAdapter(NdisWorld& world, AdapterConfig config, FrameSink sink)
    : m_world(world), m_config(std::move(config)), m_sink(std::move(sink)) {
  NDIS_STATUS status;
  NdisAllocatePacketPoolEx(&status, &m_packetPool, m_config.receiveSlots + 1, kHostPackets, 0);
  NdisAllocateBufferPool(&status, &m_bufferPool, kHostPackets * 4);
  for (ULONG i = 0; i < m_config.receiveSlots; ++i) m_slots.push_back(std::make_unique<ReceiveSlot>());
  std::lock_guard lock(m_world.state().mutex);
  m_world.state().adapters.push_back(this);
}

EmulatedAdapter::~EmulatedAdapter() {
  {
    std::lock_guard lock(m_world.state().mutex);
    auto& adapters = m_world.state().adapters;
    adapters.erase(std::remove(adapters.begin(), adapters.end(), this), adapters.end());
    for (auto& open : m_world.state().opens) {
      if (open->adapter == this) Report(MisuseKind::NdisLeaked, "an adapter went away while a protocol had it open");
    }
  }
  if (PacketsOut() != 0) Report(MisuseKind::NdisLeaked, "an adapter went away with indicated packets not returned");
  for (auto& slot : m_slots) {
    if (slot->packet != nullptr) FreePacketAndBuffers(slot->packet);
  }
  NdisFreePacketPool(m_packetPool);
  NdisFreeBufferPool(m_bufferPool);
}

LONG EmulatedAdapter::IndicatePacket(const UCHAR* frame, std::size_t bytes, NDIS_STATUS status,
                                     const std::vector<std::size_t>& splits) {
  ReceiveSlot* slot = nullptr;
  std::unique_ptr<ReceiveSlot> spare;
  {
    std::lock_guard lock(m_mutex);
    for (auto& s : m_slots) {
      if (!s->out) {
        slot = s.get();
        break;
      }
    }
    if (slot == nullptr || status == NDIS_STATUS_RESOURCES) {
      // A card out of receive buffers indicates from a buffer it needs back at once.
      status = NDIS_STATUS_RESOURCES;
      spare = std::make_unique<ReceiveSlot>();
      slot = spare.get();
    }
    slot->out = true;
    slot->references = kIndicationBias;
    ++m_slotsOut;
  }
  bytes = std::min(bytes, slot->bytes.size());
  if (bytes != 0) std::memcpy(slot->bytes.data(), frame, bytes);  // an empty frame may come with no buffer
  NDIS_PACKET* packet = nullptr;
  const bool built = BuildPacket(m_packetPool, m_bufferPool, slot->bytes.data(), bytes, splits, &packet);
  {
    std::lock_guard lock(m_mutex);
    if (!built) {
      slot->out = false;
      --m_slotsOut;
      return 0;
    }
    slot->packet = packet;
  }
  NDIS_SET_PACKET_STATUS(packet, status);
  NDIS_SET_PACKET_HEADER_SIZE(packet, 14);
  LONG kept = 0;
  {
    AtDispatch dispatch;
    for (NdisOpen* open : OpensOf(this)) {
      if (open->protocol->characteristics.ReceivePacketHandler != nullptr) {
        kept += open->protocol->characteristics.ReceivePacketHandler(open->bindingContext, packet);
      }
    }
  }
  bool recycle = false;
  {
    std::lock_guard lock(m_mutex);
    if (status == NDIS_STATUS_RESOURCES && kept != 0) {
      Report(MisuseKind::PacketMisuse, "a protocol kept a packet indicated with NDIS_STATUS_RESOURCES");
      kept = 0;
    }
    slot->references += kept - kIndicationBias;
    if (slot->references < 0) {
      Report(MisuseKind::PacketMisuse, "an indicated packet was returned more often than it was kept");
      slot->references = 0;
    }
    recycle = slot->references == 0;
  }
  if (recycle) Recycle(slot);
  return kept;
}

void EmulatedAdapter::Recycle(ReceiveSlot* slot) {
  NDIS_PACKET* packet;
  {
    std::lock_guard lock(m_mutex);
    packet = slot->packet;
    slot->packet = nullptr;
    slot->out = false;
    --m_slotsOut;
  }
  FreePacketAndBuffers(packet);
  m_returned.notify_all();
}

void EmulatedAdapter::Returned(NDIS_PACKET* packet) {
  ReceiveSlot* slot = nullptr;
  {
    std::lock_guard lock(m_mutex);
    for (auto& s : m_slots) {
      if (s->out && s->packet == packet) slot = s.get();
    }
    if (slot == nullptr || slot->references <= 0) {
      Report(MisuseKind::PacketMisuse, "NdisReturnPackets: the packet is not held (returned twice?)");
      return;
    }
    if (--slot->references != 0) return;
  }
  Recycle(slot);
}

NDIS_STATUS EmulatedAdapter::IndicateLookAhead(const UCHAR* frame, std::size_t bytes, std::size_t lookAhead,
                                               UINT headerSize) {
  headerSize = static_cast<UINT>(std::min<std::size_t>(headerSize, bytes));
  LookAheadContext context{frame, bytes, headerSize};
  const UINT rest = static_cast<UINT>(bytes - headerSize);
  const UINT shown = static_cast<UINT>(std::min<std::size_t>(lookAhead, rest));
  NDIS_STATUS first = NDIS_STATUS_NOT_ACCEPTED;
  bool answered = false;
  AtDispatch dispatch;
  for (NdisOpen* open : OpensOf(this)) {
    const auto& handlers = open->protocol->characteristics;
    if (handlers.ReceiveHandler == nullptr) continue;
    NDIS_STATUS status = handlers.ReceiveHandler(open->bindingContext, &context, const_cast<UCHAR*>(frame), headerSize,
                                                 const_cast<UCHAR*>(frame) + headerSize, shown, rest);
    if (!answered) first = status;
    answered = true;
    if (handlers.ReceiveCompleteHandler != nullptr) handlers.ReceiveCompleteHandler(open->bindingContext);
  }
  return first;
}

NDIS_STATUS EmulatedAdapter::Transfer(NdisOpen* open, NDIS_HANDLE receiveContext, UINT offset, UINT bytes,
                                      NDIS_PACKET* packet, UINT* transferred) {
  const auto* context = static_cast<const LookAheadContext*>(receiveContext);
  if (context == nullptr) return NDIS_STATUS_FAILURE;
  const std::size_t start = context->headerSize + static_cast<std::size_t>(offset);
  std::size_t available = start < context->bytes ? context->bytes - start : 0;
  std::size_t want = std::min<std::size_t>(bytes, available);
  std::size_t copied = 0;
  for (NDIS_BUFFER* b = packet->Private.Head; b != nullptr && copied < want; b = b->Next) {
    const std::size_t n = std::min<std::size_t>(b->ByteCount, want - copied);
    std::memcpy(b->VirtualAddress, context->frame + start + copied, n);
    copied += n;
  }
  *transferred = static_cast<UINT>(copied);
  std::lock_guard lock(m_mutex);
  if (m_config.pendTransfers) {
    m_heldTransfers.push_back({open, packet, static_cast<UINT>(copied)});
    return NDIS_STATUS_PENDING;
  }
  return NDIS_STATUS_SUCCESS;
}

void EmulatedAdapter::CompleteTransfers(NDIS_STATUS status) {
  std::vector<HeldTransfer> held;
  {
    std::lock_guard lock(m_mutex);
    held.swap(m_heldTransfers);
  }
  AtDispatch dispatch;
  for (const HeldTransfer& t : held) {
    t.open->protocol->characteristics.TransferDataCompleteHandler(t.open->bindingContext, t.packet, status, t.bytes);
  }
}

void EmulatedAdapter::IndicateStatus(NDIS_STATUS status, const void* buffer, UINT bytes) {
  AtDispatch dispatch;
  for (NdisOpen* open : OpensOf(this)) {
    const auto& handlers = open->protocol->characteristics;
    if (handlers.StatusHandler != nullptr) {
      handlers.StatusHandler(open->bindingContext, status, const_cast<void*>(buffer), bytes);
    }
    if (handlers.StatusCompleteHandler != nullptr) handlers.StatusCompleteHandler(open->bindingContext);
  }
}

void EmulatedAdapter::SetOidAnswer(NDIS_OID oid, std::vector<UCHAR> value) {
  std::lock_guard lock(m_mutex);
  m_answers[oid] = std::move(value);
}

std::vector<NDIS_OID> EmulatedAdapter::RequestsSeen() const {
  std::lock_guard lock(m_mutex);
  return m_requestsSeen;
}

NDIS_STATUS EmulatedAdapter::Answer(NDIS_REQUEST* request) {
  std::lock_guard lock(m_mutex);
  m_requestsSeen.push_back(request->Oid);
  if (request->RequestType == NdisRequestSetInformation) {
    const auto* at = static_cast<const UCHAR*>(request->InformationBuffer);
    m_answers[request->Oid].assign(at, at + request->InformationBufferLength);
    request->BytesWritten = request->InformationBufferLength;
    return NDIS_STATUS_SUCCESS;
  }
  std::vector<UCHAR> value;
  auto it = m_answers.find(request->Oid);
  if (it != m_answers.end()) {
    value = it->second;
  } else if (request->Oid == OID_GEN_MAXIMUM_TOTAL_SIZE) {
    value = Bytes(&m_config.maximumTotalSize, 4);
  } else if (request->Oid == OID_GEN_MAC_OPTIONS) {
    value = Bytes(&m_config.macOptions, 4);
  } else if (request->Oid == OID_GEN_PHYSICAL_MEDIUM && m_config.physicalMedium) {
    value = Bytes(&*m_config.physicalMedium, 4);
  } else if ((request->Oid == OID_802_3_CURRENT_ADDRESS || request->Oid == OID_802_3_PERMANENT_ADDRESS) &&
             m_config.medium == NdisMedium802_3) {
    value = Bytes(m_config.address.data(), 6);
  } else if (request->Oid == OID_WAN_CURRENT_ADDRESS && m_config.medium == NdisMediumWan) {
    value = Bytes(m_config.address.data(), 6);
  } else {
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  if (request->InformationBufferLength < value.size()) {
    request->BytesNeeded = static_cast<UINT>(value.size());
    request->BytesWritten = 0;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  std::memcpy(request->InformationBuffer, value.data(), value.size());
  request->BytesWritten = static_cast<UINT>(value.size());
  request->BytesNeeded = 0;
  return NDIS_STATUS_SUCCESS;
}

bool EmulatedAdapter::HoldRequest(NdisOpen* open, NDIS_REQUEST* request) {
  std::lock_guard lock(m_mutex);
  if (!m_config.pendRequests) return false;
  m_heldRequests.emplace_back(open, request);
  return true;
}

void EmulatedAdapter::CompleteRequests() {
  std::vector<std::pair<NdisOpen*, NDIS_REQUEST*>> held;
  {
    std::lock_guard lock(m_mutex);
    held.swap(m_heldRequests);
  }
  for (auto& [open, request] : held) {
    NDIS_STATUS status = Answer(request);
    AtDispatch dispatch;
    open->protocol->characteristics.RequestCompleteHandler(open->bindingContext, request, status);
  }
}

std::size_t EmulatedAdapter::HeldRequests() const {
  std::lock_guard lock(m_mutex);
  return m_heldRequests.size();
}

NDIS_STATUS EmulatedAdapter::Send(NdisOpen* open, NDIS_PACKET* packet) {
  {
    std::lock_guard lock(m_mutex);
    for (auto& [o, p] : m_heldSends) {
      if (p == packet) {
        Report(MisuseKind::PacketMisuse, "NdisSend: the packet is already being sent");
        return NDIS_STATUS_FAILURE;
      }
    }
  }
  // The frame goes onto the wire from the packet's buffers, without a copy
  // when it lies in one buffer.
  if (packet->Private.Head != nullptr && packet->Private.Head->Next == nullptr) {
    m_sink(static_cast<const UCHAR*>(packet->Private.Head->VirtualAddress), packet->Private.Head->ByteCount);
  } else {
    std::vector<UCHAR> frame = PacketBytes(packet);
    m_sink(frame.data(), frame.size());
  }
  std::lock_guard lock(m_mutex);
  if (!m_config.pendSends) return NDIS_STATUS_SUCCESS;
  m_heldSends.emplace_back(open, packet);
  return NDIS_STATUS_PENDING;
}

std::size_t EmulatedAdapter::HeldSends() const {
  std::lock_guard lock(m_mutex);
  return m_heldSends.size();
}

void EmulatedAdapter::CompleteSends(NDIS_STATUS status) {
  std::vector<std::pair<NdisOpen*, NDIS_PACKET*>> held;
  {
    std::lock_guard lock(m_mutex);
    held.swap(m_heldSends);
    // Still the adapter's until their completions have run: a close that
    // a completion lets go on must wait for the rest, not free the open
    // under this loop.
    for (auto& [open, packet] : held) m_completingSends.push_back(open);
  }
  {
    AtDispatch dispatch;
    for (auto& [open, packet] : held) {
      open->protocol->characteristics.SendCompleteHandler(open->bindingContext, packet, status);
    }
  }
  std::vector<NdisOpen*> closed;
  {
    std::lock_guard lock(m_mutex);
    for (auto& [open, packet] : held) {
      m_completingSends.erase(std::find(m_completingSends.begin(), m_completingSends.end(), open));
    }
    // A closing open is closed by the completion of its last send.
    for (auto& [open, packet] : held) {
      if (open->closing && !HasSendsOf(open) && std::find(closed.begin(), closed.end(), open) == closed.end()) {
        closed.push_back(open);
      }
    }
  }
  for (NdisOpen* open : closed) {
    auto handler = open->protocol->characteristics.CloseAdapterCompleteHandler;
    NDIS_HANDLE context = open->bindingContext;
    EraseOpen(open);
    if (handler != nullptr) handler(context, NDIS_STATUS_SUCCESS);
  }
}

bool EmulatedAdapter::HasSendsOf(const NdisOpen* open) const {
  const auto held =
      std::find_if(m_heldSends.begin(), m_heldSends.end(), [&](const auto& send) { return send.first == open; });
  return held != m_heldSends.end() ||
         std::find(m_completingSends.begin(), m_completingSends.end(), open) != m_completingSends.end();
}

bool EmulatedAdapter::CloseWhenSendsDone(NdisOpen* open) {
  std::lock_guard lock(m_mutex);
  if (!HasSendsOf(open)) return false;
  open->closing = true;
  return true;
}

std::size_t EmulatedAdapter::PacketsOut() const {
  std::lock_guard lock(m_mutex);
  return m_slotsOut;
}

bool EmulatedAdapter::WaitPacketsReturned(int milliseconds) const {
  std::unique_lock lock(m_mutex);
  return m_returned.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return m_slotsOut == 0; });
}

// ---- UpperProtocol ----

UpperProtocol::UpperProtocol(NdisWorld& world, const std::u16string& instance, ReceiveSink sink)
    : m_world(world), m_sink(std::move(sink)) {
  NDIS_STATUS status;
  NdisAllocatePacketPoolEx(&status, &m_packetPool, kHostPackets, 0, 0);
  NdisAllocateBufferPool(&status, &m_bufferPool, kHostPackets * 4);
  std::lock_guard lock(m_world.state().mutex);
  for (auto& miniport : m_world.state().miniports) {
    if (UpperName(miniport->name) == UpperName(instance) && miniport->initialized && !miniport->halting &&
        miniport->upper == nullptr) {
      miniport->upper = this;
      m_miniport = miniport.get();
    }
  }
}

UpperProtocol::~UpperProtocol() {
  ReturnKept();
  {
    std::lock_guard lock(m_world.state().mutex);
    if (m_miniport != nullptr && m_miniport->upper == this) m_miniport->upper = nullptr;
  }
  std::vector<NDIS_PACKET*> pending;
  {
    std::lock_guard lock(m_mutex);
    if (!m_pending.empty()) Report(MisuseKind::NdisLeaked, "a protocol unbound with sends not completed");
    for (auto& [packet, bytes] : m_pending) pending.push_back(packet);
    m_pending.clear();
  }
  for (NDIS_PACKET* packet : pending) FreePacketAndBuffers(packet);
  NdisFreePacketPool(m_packetPool);
  NdisFreeBufferPool(m_bufferPool);
}

void UpperProtocol::ReturnKept() {
  std::vector<NDIS_PACKET*> kept;
  VirtualMiniport* miniport;
  {
    std::lock_guard lock(m_mutex);
    kept.swap(m_kept);
    miniport = m_miniport;
  }
  if (miniport == nullptr) return;
  AtDispatch dispatch;
  for (NDIS_PACKET* packet : kept) {
    miniport->driver->characteristics.ReturnPacketHandler(miniport->miniportContext, packet);
  }
}

NDIS_STATUS UpperProtocol::Send(const UCHAR* frame, std::size_t bytes, const std::vector<std::size_t>& splits) {
  VirtualMiniport* miniport;
  NDIS_PACKET* packet = nullptr;
  {
    std::lock_guard lock(m_mutex);
    miniport = m_miniport;
    if (miniport == nullptr) return NDIS_STATUS_CLOSING;
  }
  std::vector<UCHAR> copy(frame, frame + bytes);
  if (!BuildPacket(m_packetPool, m_bufferPool, copy.data(), copy.size(), splits, &packet)) return NDIS_STATUS_RESOURCES;
  {
    std::lock_guard lock(m_mutex);
    m_pending.emplace(packet, std::move(copy));
  }
  NDIS_STATUS status;
  {
    AtDispatch dispatch;
    status = miniport->driver->characteristics.SendHandler(miniport->miniportContext, packet, 0);
  }
  if (status == NDIS_STATUS_PENDING) return status;
  {
    std::lock_guard lock(m_mutex);
    if (m_pending.erase(packet) == 0) {
      Report(MisuseKind::PacketMisuse, "a send was completed and also answered with a final status");
      return status;
    }
    m_completions.push_back(status);
    m_changed.notify_all();
  }
  FreePacketAndBuffers(packet);
  return status;
}

void UpperProtocol::SendCompleted(NDIS_PACKET* packet, NDIS_STATUS status) {
  {
    std::lock_guard lock(m_mutex);
    if (m_pending.erase(packet) == 0) {
      Report(MisuseKind::PacketMisuse, "NdisMSendComplete: the packet is not a pending send (completed twice?)");
      return;
    }
    m_completions.push_back(status);
    m_changed.notify_all();
  }
  FreePacketAndBuffers(packet);
}

std::vector<NDIS_STATUS> UpperProtocol::Completions() const {
  std::lock_guard lock(m_mutex);
  return m_completions;
}

std::size_t UpperProtocol::SendsPending() const {
  std::lock_guard lock(m_mutex);
  return m_pending.size();
}

bool UpperProtocol::WaitSendsComplete(int milliseconds) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return m_pending.empty(); });
}

void UpperProtocol::Indicated(NDIS_PACKET* packet) {
  std::vector<UCHAR> frame = PacketBytes(packet);
  if (m_sink) m_sink(frame.data(), frame.size());
  if (NDIS_GET_PACKET_STATUS(packet) == NDIS_STATUS_RESOURCES) return;
  VirtualMiniport* miniport;
  {
    std::lock_guard lock(m_mutex);
    if (m_keep) {
      m_kept.push_back(packet);
      return;
    }
    miniport = m_miniport;
  }
  if (miniport != nullptr) miniport->driver->characteristics.ReturnPacketHandler(miniport->miniportContext, packet);
}

NDIS_STATUS UpperProtocol::StartRequest(NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, ULONG bytes) {
  VirtualMiniport* miniport;
  {
    std::lock_guard lock(m_mutex);
    miniport = m_miniport;
    if (miniport == nullptr) return NDIS_STATUS_CLOSING;
    m_requestPending = true;
    m_requestDone = false;
    m_written = 0;
    m_needed = 0;
  }
  const auto& handlers = miniport->driver->characteristics;
  NDIS_STATUS status =
      type == NdisRequestQueryInformation
          ? handlers.QueryInformationHandler(miniport->miniportContext, oid, buffer, bytes, &m_written, &m_needed)
          : handlers.SetInformationHandler(miniport->miniportContext, oid, buffer, bytes, &m_written, &m_needed);
  if (status != NDIS_STATUS_PENDING) {
    std::lock_guard lock(m_mutex);
    m_requestPending = false;
  }
  return status;
}

NDIS_STATUS UpperProtocol::StartQuery(NDIS_OID oid, void* buffer, ULONG bytes) {
  return StartRequest(NdisRequestQueryInformation, oid, buffer, bytes);
}

NDIS_STATUS UpperProtocol::FinishRequest(ULONG* written, ULONG* needed, int milliseconds) {
  std::unique_lock lock(m_mutex);
  if (!m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return m_requestDone; })) {
    return NDIS_STATUS_PENDING;
  }
  m_requestPending = false;
  m_requestDone = false;
  if (written != nullptr) *written = m_written;
  if (needed != nullptr) *needed = m_needed;
  return m_requestStatus;
}

NDIS_STATUS UpperProtocol::Request(NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, ULONG bytes, ULONG* done,
                                   ULONG* needed) {
  NDIS_STATUS status = StartRequest(type, oid, buffer, bytes);
  if (status == NDIS_STATUS_PENDING) return FinishRequest(done, needed);
  std::lock_guard lock(m_mutex);
  if (done != nullptr) *done = m_written;
  if (needed != nullptr) *needed = m_needed;
  return status;
}

NDIS_STATUS UpperProtocol::Query(NDIS_OID oid, void* buffer, ULONG bytes, ULONG* written, ULONG* needed) {
  return Request(NdisRequestQueryInformation, oid, buffer, bytes, written, needed);
}

NDIS_STATUS UpperProtocol::Set(NDIS_OID oid, void* buffer, ULONG bytes, ULONG* read, ULONG* needed) {
  return Request(NdisRequestSetInformation, oid, buffer, bytes, read, needed);
}

void UpperProtocol::RequestCompleted(NDIS_STATUS status) {
  std::lock_guard lock(m_mutex);
  if (!m_requestPending) {
    Report(MisuseKind::PacketMisuse, "a request was completed that is not pending");
    return;
  }
  m_requestStatus = status;
  m_requestDone = true;
  m_changed.notify_all();
}

void UpperProtocol::StatusIndicated(NDIS_STATUS status) {
  if (m_statusSink) m_statusSink(status);
}

void UpperProtocol::MiniportGone() {
  ReturnKept();
  std::lock_guard lock(m_mutex);
  m_miniport = nullptr;
}

// ---- NdisWorld ----

NdisWorld::NdisWorld() : NdisWorld(Config{}) {}

NdisWorld::NdisWorld(Config config) : m_config(config), m_state(std::make_unique<State>()) {
  if (EmulatedKernel::Current() == nullptr) {
    std::fprintf(stderr, "NdisWorld: made without an emulated kernel\n");
    std::abort();
  }
  NdisWorld* expected = nullptr;
  if (!g_world.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "NdisWorld: a second world was made while one exists\n");
    std::abort();
  }
}

NdisWorld::~NdisWorld() {
  CheckBalanced();
  g_world.store(nullptr);
}

NdisWorld* NdisWorld::Current() { return g_world.load(); }

NDIS_STATUS NdisWorld::BindAdapter(EmulatedAdapter& adapter) {
  std::lock_guard bindLock(m_state->bindMutex);
  std::vector<ProtocolRecord*> protocols;
  {
    std::lock_guard lock(m_state->mutex);
    for (auto& p : m_state->protocols) protocols.push_back(p.get());
    m_state->binding = &adapter;
  }
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  std::u16string name = adapter.config().name;
  UNICODE_STRING deviceName{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  for (ProtocolRecord* protocol : protocols) {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    protocol->characteristics.BindAdapterHandler(&status, nullptr, &deviceName, &deviceName, nullptr);
    if (status != NDIS_STATUS_SUCCESS && result == NDIS_STATUS_SUCCESS) result = status;
  }
  std::lock_guard lock(m_state->mutex);
  m_state->binding = nullptr;
  return result;
}

NDIS_STATUS NdisWorld::UnbindAdapter(EmulatedAdapter& adapter) {
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  for (NdisOpen* open : OpensOf(&adapter)) {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    open->protocol->characteristics.UnbindAdapterHandler(&status, open->bindingContext, nullptr);
    if (status != NDIS_STATUS_SUCCESS && result == NDIS_STATUS_SUCCESS) result = status;
  }
  return result;
}

NDIS_STATUS NdisWorld::SetAdapterPower(EmulatedAdapter& adapter, NDIS_DEVICE_POWER_STATE state) {
  return SendPnPEvent(&adapter, NetEventSetPower, &state, sizeof state);
}

NDIS_STATUS NdisWorld::SendPnPEvent(EmulatedAdapter* adapter, NET_PNP_EVENT_CODE code, PVOID buffer, ULONG bytes) {
  NET_PNP_EVENT event{code, buffer, bytes};
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  if (adapter == nullptr) {
    std::vector<ProtocolRecord*> protocols;
    {
      std::lock_guard lock(m_state->mutex);
      for (auto& p : m_state->protocols) protocols.push_back(p.get());
    }
    for (ProtocolRecord* protocol : protocols) {
      if (protocol->characteristics.PnPEventHandler != nullptr) result = protocol->characteristics.PnPEventHandler(nullptr, &event);
    }
    return result;
  }
  for (NdisOpen* open : OpensOf(adapter)) {
    if (open->protocol->characteristics.PnPEventHandler != nullptr) {
      result = open->protocol->characteristics.PnPEventHandler(open->bindingContext, &event);
    }
  }
  return result;
}

std::vector<std::u16string> NdisWorld::VirtualMiniports() const {
  std::lock_guard lock(m_state->mutex);
  std::vector<std::u16string> names;
  for (auto& miniport : m_state->miniports) {
    if (miniport->initialized && !miniport->halting) names.push_back(miniport->name);
  }
  return names;
}

void NdisWorld::UnloadDriver() {
  std::vector<void (*)(DRIVER_OBJECT*)> unloads;
  {
    std::lock_guard lock(m_state->mutex);
    for (auto& wrapper : m_state->wrappers) {
      if (wrapper->unload != nullptr) unloads.push_back(wrapper->unload);
    }
  }
  for (auto unload : unloads) unload(nullptr);
}

NTSTATUS NdisWorld::CallDevice(const std::u16string& name, UCHAR majorFunction, ULONG code, void* buffer, ULONG bytes) {
  DeviceRecord* device = nullptr;
  {
    std::lock_guard lock(m_state->mutex);
    for (auto& d : m_state->devices) {
      if (UpperName(d->name) == UpperName(name) || UpperName(d->symbolicName) == UpperName(name)) device = d.get();
    }
  }
  if (device == nullptr) return STATUS_NO_SUCH_DEVICE;
  if (majorFunction > IRP_MJ_MAXIMUM_FUNCTION || device->dispatch[majorFunction] == nullptr) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  IRP irp{};
  irp.SystemBuffer = buffer;
  irp.Stack.MajorFunction = majorFunction;
  irp.Stack.IoControlCode = code;
  irp.Stack.InputBufferLength = bytes;
  NTSTATUS status = device->dispatch[majorFunction](device->object, &irp);
  if (!irp.Completed) Report(MisuseKind::BadArgument, "a device request was not completed");
  if (status != irp.IoStatus.Status) Report(MisuseKind::BadArgument, "a device request's status differs from its answer");
  return status;
}

bool NdisWorld::HasDevice(const std::u16string& name) const {
  std::lock_guard lock(m_state->mutex);
  for (auto& d : m_state->devices) {
    if (UpperName(d->name) == UpperName(name)) return true;
  }
  return false;
}

bool NdisWorld::CheckBalanced() {
  std::lock_guard lock(m_state->mutex);
  bool clean = true;
  auto leak = [&](const std::string& what, std::size_t count) {
    if (count == 0) return;
    clean = false;
    Report(MisuseKind::NdisLeaked, std::to_string(count) + " " + what + " still present");
  };
  leak("packet pool(s)", m_state->packetPools.size());
  leak("buffer pool(s)", m_state->bufferPools.size());
  leak("adapter open(s)", m_state->opens.size());
  leak("virtual miniport(s)", m_state->miniports.size());
  leak("control device(s)", m_state->devices.size());
  leak("configuration handle(s)", m_state->configurations.size());
  leak("registered protocol(s)", m_state->protocols.size());
  leak("layered miniport driver(s)", m_state->drivers.size());
  leak("NDIS wrapper(s)", m_state->wrappers.size());
  for (PacketPoolState* pool : m_state->packetPools) delete pool;
  for (BufferPoolState* pool : m_state->bufferPools) delete pool;
  for (ConfigurationRecord* record : m_state->configurations) delete record;
  m_state->packetPools.clear();
  m_state->bufferPools.clear();
  m_state->configurations.clear();
  m_state->opens.clear();
  m_state->miniports.clear();
  m_state->devices.clear();
  m_state->protocols.clear();
  m_state->drivers.clear();
  m_state->wrappers.clear();
  return clean;
}

}  // namespace ntemu
