// Feeds frames from the wire to netwedge's receive roads in the emulated
// kernel and NDIS, with an attached client that reads every frame through
// the packet's operations (addresses, type, the data cursor, a flat copy).
// The first byte picks the road and the situation (the look-ahead road, an
// adapter short of buffers, a client that holds and then resumes), the next
// two the buffer split or the look-ahead size; the rest is the frame. No
// read may leave the frame, every indicated packet comes back to the card,
// and no pool block is left behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "drivers/ksupport/pool.h"
#include "drivers/netwedge/testing/test_client.h"
#include "drivers/ntemu/emulated_kernel.h"
#include "drivers/ntemu/ndis_world.h"
#include "drivers/runner/driver_loader.h"

namespace {

using netwedge::NetwedgePacket;
using netwedge::testing::TestClient;
using netwedge::testing::Verdict;

bool g_hold = false;
bool g_flat = false;
std::size_t g_seen = 0;

Verdict Read(NetwedgePacket* packet, bool) {
  using namespace netwedge;
  const AddressRecord* source = SlotOf<PacketAddressFn>(packet, kPacketSourceAddress)(packet);
  const AddressRecord* destination = SlotOf<PacketAddressFn>(packet, kPacketDestinationAddress)(packet);
  const AddressRecord* adapter = SlotOf<PacketAddressFn>(packet, kPacketAdapterAddress)(packet);
  for (const AddressRecord* record : {source, destination, adapter}) {
    for (UCHAR i = 0; i < record->length && i < 8; ++i) g_seen += record->bytes[i];
  }
  g_seen += SlotOf<PacketTypeFn>(packet, kPacketFrameType)(packet);
  if (g_flat) SlotOf<PacketTestFn>(packet, kPacketMakeFlat)(packet);
  auto* cursor = SlotOf<PacketCursorFn>(packet, kPacketCursor)(packet);
  const ULONG64 length = SlotOf<CursorCountFn>(cursor, kCursorPayloadLength)(cursor);
  SlotOf<CursorCountFn>(cursor, kCursorChunkCount)(cursor);
  SlotOf<CursorResetFn>(cursor, kCursorReset)(cursor);
  ULONG64 walked = 0;
  for (;;) {
    ULONG chunk = 0;
    const UCHAR* at = SlotOf<CursorCurrentFn>(cursor, kCursorCurrent)(cursor, &chunk);
    if (at == nullptr) break;
    for (ULONG i = 0; i < chunk; ++i) g_seen += at[i];
    walked += chunk;
    SlotOf<CursorAdvanceFn>(cursor, kCursorAdvance)(cursor);
  }
  if (walked > length) {
    std::fprintf(stderr, "netwedge_receive_fuzz: the cursor walked %llu bytes of a %llu-byte payload\n",
                 static_cast<unsigned long long>(walked), static_cast<unsigned long long>(length));
    std::abort();
  }
  return g_hold ? Verdict::Hold : Verdict::Pass;
}

struct Machine {
  std::unique_ptr<ntemu::EmulatedKernel> kernel;
  std::unique_ptr<ntemu::NdisWorld> world;
  std::unique_ptr<driverrunner::LoadedDriver> driver;
  std::unique_ptr<ntemu::EmulatedAdapter> card;
  std::unique_ptr<ntemu::UpperProtocol> stack;
  std::unique_ptr<TestClient> client;
  std::size_t baseline = 0;

  Machine() {
    if (std::getenv("KINSHIELD_ROOT") == nullptr) {
      char folder[] = "/tmp/netwedge-fuzz-XXXXXX";
      if (mkdtemp(folder) == nullptr) std::abort();
      setenv("KINSHIELD_ROOT", folder, 1);
    }
    kernel = std::make_unique<ntemu::EmulatedKernel>();
    world = std::make_unique<ntemu::NdisWorld>();
    driver = std::make_unique<driverrunner::LoadedDriver>(*driverrunner::FindDriverImage(u"netwedge"));
    if (driver->Load() != STATUS_SUCCESS) std::abort();
    ntemu::AdapterConfig config;
    config.name = u"\\Device\\fuzz0";
    config.upperBinding = u"\\Device\\netwedge_fuzz0";
    config.address = {2, 0, 0, 0, 0, 1};
    card = std::make_unique<ntemu::EmulatedAdapter>(*world, config, [](const UCHAR*, std::size_t) {});
    if (world->BindAdapter(*card) != NDIS_STATUS_SUCCESS) std::abort();
    stack = std::make_unique<ntemu::UpperProtocol>(*world, config.upperBinding, [](const UCHAR* f, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) g_seen += f[i];
    });
    client = std::make_unique<TestClient>(&Read);
    if (client->Attach(*world) != STATUS_SUCCESS) std::abort();
    // Packet objects go back to the pools' lookaside lists, not to the
    // system: one of each road first, so the lists hold what they keep.
    std::vector<UCHAR> frame(60, 0);
    frame[12] = 0x08;
    card->IndicatePacket(frame.data(), frame.size());
    card->IndicateLookAhead(frame.data(), frame.size(), 64);
    stack->Send(frame.data(), frame.size());
    KeFlushQueuedDpcs();
    baseline = kernel->OutstandingBlocks();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Machine* machine = new Machine;
  if (size < 3) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t knob = static_cast<std::size_t>(data[1]) | (static_cast<std::size_t>(data[2]) << 8);
  // The frame gets its own allocation, so that a read past it is caught.
  std::vector<UCHAR> frame(data + 3, data + size);
  g_hold = (mode & 4) != 0;
  g_flat = (mode & 8) != 0;
  if ((mode & 1) != 0) {
    machine->card->IndicateLookAhead(frame.data(), frame.size(), knob, (mode & 16) != 0 ? 16 : 14);
  } else {
    const NDIS_STATUS status = (mode & 2) != 0 ? NDIS_STATUS_RESOURCES : NDIS_STATUS_SUCCESS;
    std::vector<std::size_t> splits;
    if (knob != 0) splits = {knob % (frame.size() + 1), knob / 7 % (frame.size() + 1)};
    machine->card->IndicatePacket(frame.data(), frame.size(), status, splits);
  }
  if (g_hold) machine->client->ResumeHeld();
  KeFlushQueuedDpcs();
  if (machine->card->PacketsOut() != 0) {
    std::fprintf(stderr, "netwedge_receive_fuzz: an indicated packet was not returned\n");
    std::abort();
  }
  if (machine->kernel->OutstandingBlocks() != machine->baseline ||
      machine->kernel->OutstandingBlocks(ksupport::kTagPackets) != 0) {
    std::fprintf(stderr, "netwedge_receive_fuzz: pool blocks left behind\n");
    std::abort();
  }
  return 0;
}
