#include "drivers/netwedge/testing/test_client.h"

#include <cstring>

#include "drivers/netwedge/netwedge.h"

namespace netwedge::testing {
namespace {

// The client the platform's connect entry hands out next.
std::atomic<TestClient*> g_attaching{nullptr};

}  // namespace

const Slot TestClient::kConnectionOperations[3] = {
    reinterpret_cast<Slot>(&TestClient::Release),
    reinterpret_cast<Slot>(&TestClient::Connect),
    reinterpret_cast<Slot>(&TestClient::Disconnect),
};

TestClient::TestClient(Decide decide) : m_connection{kConnectionOperations, this}, m_decide(std::move(decide)) {
  m_table.userContext = this;
  m_table.outbound = &TestClient::Outbound;
  m_table.inbound = &TestClient::Inbound;
  m_table.flush = &TestClient::Flush;
}

TestClient::~TestClient() = default;

NTSTATUS TestClient::ConnectEntry(void* registry, void** connection) {
  TestClient* client = g_attaching.load();
  client->m_registry = registry;
  *connection = &client->m_connection;
  return STATUS_SUCCESS;
}

NTSTATUS TestClient::Attach(ntemu::NdisWorld& world) {
  static ksupport::PlatformServiceTable services = [] {
    ksupport::PlatformServiceTable table{};
    table.connectClient = &TestClient::ConnectEntry;
    return table;
  }();
  ksupport::PlatformDescriptor descriptor{};
  descriptor.magic = ksupport::kDescriptorMagic;
  descriptor.highestVersion = kInterfaceVersion;
  descriptor.lowestVersion = kInterfaceVersion;
  descriptor.serviceTable = &services;
  g_attaching.store(this);
  NTSTATUS status = world.CallDevice(kDeviceName, IRP_MJ_INTERNAL_DEVICE_CONTROL, kAttachControlCode, &descriptor,
                                     sizeof descriptor);
  g_attaching.store(nullptr);
  return status;
}

void TestClient::SetDecide(Decide decide) {
  std::lock_guard lock(m_mutex);
  m_decide = std::move(decide);
}

void TestClient::Release(void* connection) { ++static_cast<Connection*>(connection)->owner->m_releases; }

BOOLEAN TestClient::Connect(void* connection, const GUID* guid, ULONG) {
  TestClient* client = static_cast<Connection*>(connection)->owner;
  if (client->m_refuse) return kFalse;
  void* service = nullptr;
  if (!SlotOf<QueryInterfaceFn>(client->m_registry, kRegistryQueryInterface)(client->m_registry, guid, &service,
                                                                              &client->m_table)) {
    return kFalse;
  }
  client->m_service = static_cast<ServiceInterface*>(service);
  return kTrue;
}

void TestClient::Disconnect(void* connection, const GUID* guid) {
  TestClient* client = static_cast<Connection*>(connection)->owner;
  SlotOf<ReleaseInterfaceFn>(client->m_registry, kRegistryReleaseInterface)(client->m_registry, guid, nullptr,
                                                                           &client->m_table);
  client->m_service = nullptr;
}

NTSTATUS TestClient::Decided(NetwedgePacket* packet, bool inbound) {
  Decide decide;
  {
    std::lock_guard lock(m_mutex);
    decide = m_decide;
  }
  const Verdict verdict = decide ? decide(packet, inbound) : Verdict::Pass;
  if (verdict == Verdict::Drop) return STATUS_UNSUCCESSFUL;
  if (verdict == Verdict::Hold) {
    std::lock_guard lock(m_mutex);
    m_held.push_back(packet);
    return kPending;
  }
  return STATUS_SUCCESS;
}

NTSTATUS TestClient::Outbound(void* context, NetwedgePacket* packet) {
  auto* client = static_cast<TestClient*>(context);
  ++client->m_outbound;
  return client->Decided(packet, false);
}

NTSTATUS TestClient::Inbound(void* context, NetwedgePacket* packet, ULONG index) {
  auto* client = static_cast<TestClient*>(context);
  ++client->m_inbound;
  {
    std::lock_guard lock(client->m_mutex);
    client->m_indexes.push_back(index);
  }
  return client->Decided(packet, true);
}

void TestClient::Flush(void* context, ULONG, void*) {
  auto* client = static_cast<TestClient*>(context);
  ++client->m_flushes;
  if (client->m_resumeOnFlush) client->ResumeHeld();
}

std::size_t TestClient::ResumeHeld() {
  std::vector<NetwedgePacket*> held;
  {
    std::lock_guard lock(m_mutex);
    held.swap(m_held);
  }
  for (NetwedgePacket* packet : held) m_service->resume(packet);
  return held.size();
}

std::size_t TestClient::Held() const {
  std::lock_guard lock(m_mutex);
  return m_held.size();
}

std::vector<ULONG> TestClient::indexes() const {
  std::lock_guard lock(m_mutex);
  return m_indexes;
}

NTSTATUS TestClient::Inject(const AddressRecord& adapter, const UCHAR source[6], const UCHAR destination[6],
                            USHORT type, const std::vector<UCHAR>& payload, bool out) {
  InjectRequest* request = m_service->createInjectRequest();
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  SlotOf<InjectSetAddressFn>(request, kInjectSetAdapterAddress)(request, adapter.bytes, adapter.length);
  SlotOf<InjectSetAddressFn>(request, kInjectSetSourceAddress)(request, source, 6);
  SlotOf<InjectSetAddressFn>(request, kInjectSetDestinationAddress)(request, destination, 6);
  SlotOf<InjectSetTypeFn>(request, kInjectSetFrameType)(request, type);
  SlotOf<InjectSetPayloadFn>(request, kInjectSetPayload)(request, payload.data(), payload.size());
  SlotOf<InjectSetDirectionFn>(request, kInjectSetDirection)(request, out ? kTrue : kFalse);
  NTSTATUS status = m_service->injectPacket(request);
  SlotOf<InjectReleaseFn>(request, kInjectRelease)(request);
  return status;
}

std::vector<UCHAR> TestClient::Payload(NetwedgePacket* packet) {
  auto* cursor = SlotOf<PacketCursorFn>(packet, kPacketCursor)(packet);
  SlotOf<CursorResetFn>(cursor, kCursorReset)(cursor);
  std::vector<UCHAR> bytes;
  for (;;) {
    ULONG length = 0;
    const UCHAR* chunk = SlotOf<CursorCurrentFn>(cursor, kCursorCurrent)(cursor, &length);
    if (chunk == nullptr) break;
    bytes.insert(bytes.end(), chunk, chunk + length);
    SlotOf<CursorAdvanceFn>(cursor, kCursorAdvance)(cursor);
  }
  return bytes;
}

USHORT TestClient::FrameType(NetwedgePacket* packet) { return SlotOf<PacketTypeFn>(packet, kPacketFrameType)(packet); }

Verdict TestClient::DropIcmp(NetwedgePacket* packet, bool) {
  if (FrameType(packet) != 0x0800) return Verdict::Pass;
  auto* cursor = SlotOf<PacketCursorFn>(packet, kPacketCursor)(packet);
  SlotOf<CursorResetFn>(cursor, kCursorReset)(cursor);
  ULONG length = 0;
  const UCHAR* ip = SlotOf<CursorCurrentFn>(cursor, kCursorCurrent)(cursor, &length);
  if (ip == nullptr || length < 10) return Verdict::Pass;
  return ip[9] == 1 ? Verdict::Drop : Verdict::Pass;
}

}  // namespace netwedge::testing
