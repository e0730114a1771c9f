// Frames through netwedge: both roads with and without clients, the client
// chain's pass, drop, hold and resume, the flush notification, injection,
// the link-header rules, and deferral to the DPC when the stack runs low.
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/ksupport/pool.h"
#include "drivers/netwedge/testing/netwedge_fixture.h"

namespace netwedge::testing {
namespace {

class NetwedgePath : public NetwedgeTest {};

TEST_F(NetwedgePath, FramesCrossUnchangedWithAndWithoutClients) {
  ntemu::EmulatedAdapter& card = AddCard();
  ntemu::UpperProtocol& stack = Stack();
  const Frame out = MakeFrame(kPeerAddress, kCardAddress, 0x0800, 1486, 3);
  const Frame in = MakeFrame(kCardAddress, kPeerAddress, 0x86DD, 700, 9);
  std::vector<Frame> payloads;
  for (int clients = 0; clients < 2; ++clients) {
    ForgetFrames();
    // Whole, and split inside the header and inside the payload.
    for (const std::vector<std::size_t>& splits : {std::vector<std::size_t>{}, {14, 100}, {20}}) {
      EXPECT_EQ(stack.Send(out.data(), out.size(), splits), NDIS_STATUS_SUCCESS);
      card.IndicatePacket(in.data(), in.size(), NDIS_STATUS_SUCCESS, splits);
    }
    // A first buffer shorter than the Ethernet header is refused.
    EXPECT_EQ(stack.Send(out.data(), out.size(), {6}), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(card.IndicatePacket(in.data(), in.size(), NDIS_STATUS_SUCCESS, {6}), 0);
    EXPECT_EQ(Wire(), std::vector<Frame>(3, out)) << clients << " client(s)";
    EXPECT_EQ(Above(), std::vector<Frame>(3, in)) << clients << " client(s)";
    if (clients == 0) {
      Attached([&](NetwedgePacket* packet, bool inbound) {
        if (inbound) payloads.push_back(TestClient::Payload(packet));
        return Verdict::Pass;
      });
    }
  }
  ASSERT_EQ(payloads.size(), 3u);
  for (const Frame& payload : payloads) EXPECT_EQ(payload, Frame(in.begin() + 14, in.end()));
  EXPECT_EQ(card.PacketsOut(), 0u);
}

TEST_F(NetwedgePath, DroppedFramesAreNotPassedAndLaterTablesAreNotCalled) {
  ntemu::EmulatedAdapter& card = AddCard();
  ntemu::UpperProtocol& stack = Stack();
  TestClient& dropper = Attached([](NetwedgePacket*, bool) { return Verdict::Drop; });
  TestClient& after = Attached();
  const Frame frame = MakeFrame(kPeerAddress, kCardAddress, 0x0800, 100);
  EXPECT_EQ(stack.Send(frame.data(), frame.size()), NDIS_STATUS_SUCCESS) << "a dropped send completes with success";
  EXPECT_EQ(card.IndicatePacket(frame.data(), frame.size()), 0);
  EXPECT_TRUE(Wire().empty());
  EXPECT_TRUE(Above().empty());
  EXPECT_EQ(dropper.outboundCalls() + dropper.inboundCalls(), 2);
  EXPECT_EQ(after.outboundCalls() + after.inboundCalls(), 0);
  EXPECT_EQ(card.PacketsOut(), 0u);
}

TEST_F(NetwedgePath, HeldFramesGoOnFromTheNextTableWhenResumed) {
  ntemu::EmulatedAdapter& card = AddCard();
  ntemu::UpperProtocol& stack = Stack();
  TestClient& holder = Attached([](NetwedgePacket*, bool) { return Verdict::Hold; });
  TestClient& after = Attached();
  const Frame out = MakeFrame(kPeerAddress, kCardAddress, 0x0800, 64);
  const Frame in = MakeFrame(kCardAddress, kPeerAddress, 0x0800, 80);
  EXPECT_EQ(stack.Send(out.data(), out.size()), NDIS_STATUS_PENDING);
  EXPECT_EQ(card.IndicatePacket(in.data(), in.size()), 1) << "the adapter's packet is kept while held";
  EXPECT_EQ(holder.Held(), 2u);
  EXPECT_TRUE(Wire().empty());
  EXPECT_TRUE(Above().empty());
  EXPECT_EQ(after.inboundCalls() + after.outboundCalls(), 0);

  holder.SetDecide({});
  EXPECT_EQ(holder.ResumeHeld(), 2u);
  EXPECT_EQ(Wire(), std::vector<Frame>{out});
  EXPECT_EQ(Above(), std::vector<Frame>{in});
  EXPECT_EQ(after.inboundCalls(), 1);
  EXPECT_EQ(after.outboundCalls(), 1);
  EXPECT_EQ(after.indexes(), std::vector<ULONG>{1});
  EXPECT_EQ(stack.Completions(), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
  EXPECT_EQ(card.PacketsOut(), 0u);
}

TEST_F(NetwedgePath, FramesResumedAfterAFlushAreDropped) {
  ntemu::EmulatedAdapter& card = AddCard();
  ntemu::UpperProtocol& stack = Stack();
  TestClient& holder = Attached([](NetwedgePacket*, bool) { return Verdict::Hold; });
  const Frame frame = MakeFrame(kPeerAddress, kCardAddress, 0x0800, 64);
  EXPECT_EQ(card.IndicatePacket(frame.data(), frame.size()), 1);
  // More sends than the pool gives out: the flush notification comes, then the send fails.
  NDIS_STATUS last = NDIS_STATUS_PENDING;
  int sent = 0;
  while (last == NDIS_STATUS_PENDING && sent < 5000) {
    last = stack.Send(frame.data(), frame.size());
    ++sent;
  }
  EXPECT_EQ(last, NDIS_STATUS_RESOURCES);
  EXPECT_EQ(sent, 4097);
  EXPECT_EQ(holder.flushes(), 1);
  holder.SetDecide({});
  EXPECT_EQ(holder.ResumeHeld(), 4097u);
  EXPECT_TRUE(Wire().empty()) << "resumed before the next chain start: dropped";
  EXPECT_TRUE(Above().empty());
  const auto completions = stack.Completions();
  EXPECT_EQ(std::count(completions.begin(), completions.end(), NDIS_STATUS_SUCCESS), 4096);
  EXPECT_EQ(card.PacketsOut(), 0u);
  // The next chain start clears the flag.
  EXPECT_EQ(stack.Send(frame.data(), frame.size()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Wire().size(), 1u);
}

// A table with both handlers null is skipped but keeps its place in the snapshot.
TEST_F(NetwedgePath, TablesWithoutHandlersKeepTheirIndex) {
  ntemu::EmulatedAdapter& card = AddCard();
  Stack();
  Attached().WithoutHandlers();
  TestClient& second = Attached();
  const Frame frame = MakeFrame(kCardAddress, kPeerAddress, 0x0800, 46);
  card.IndicatePacket(frame.data(), frame.size());
  EXPECT_EQ(second.indexes(), std::vector<ULONG>{1});
  EXPECT_EQ(Above().size(), 1u);
}

std::atomic<int> g_tableCalls{0};
NTSTATUS CountInbound(void*, NetwedgePacket*, ULONG) {
  ++g_tableCalls;
  return STATUS_SUCCESS;
}

TEST_F(NetwedgePath, SnapshotHoldsAtMost256TablesOr10WithoutMemory) {
  ntemu::EmulatedAdapter& card = AddCard();
  Stack();
  TestClient& client = Attached();
  client.WithoutHandlers();
  void* registry = client.registry();
  std::vector<ClientCallbackTable> tables(300);
  void* service;
  for (auto& table : tables) {
    table.inbound = CountInbound;
    ASSERT_TRUE(SlotOf<QueryInterfaceFn>(registry, kRegistryQueryInterface)(registry, &kInterfaceGuid, &service, &table));
  }
  const Frame frame = MakeFrame(kCardAddress, kPeerAddress, 0x0800, 46);
  g_tableCalls = 0;
  card.IndicatePacket(frame.data(), frame.size());
  EXPECT_EQ(g_tableCalls, 255) << "256 entries, the first of them the client's own empty table";
  kernel().FailAllocations(ksupport::kTagPackets, 1);
  g_tableCalls = 0;
  card.IndicatePacket(frame.data(), frame.size());
  EXPECT_EQ(g_tableCalls, 9) << "the inline ten";
  for (auto& table : tables) {
    SlotOf<ReleaseInterfaceFn>(registry, kRegistryReleaseInterface)(registry, &kInterfaceGuid, nullptr, &table);
  }
}

TEST_F(NetwedgePath, InjectedFramesTravelThroughTheClientsAndOut) {
  AddCard();
  Stack();
  int injectedSeen = 0;
  TestClient& client = Attached([&](NetwedgePacket* packet, bool) {
    if (SlotOf<PacketTestFn>(packet, kPacketIsInjected)(packet)) ++injectedSeen;
    return Verdict::Pass;
  });
  const AddressRecord adapter{6, {0x02, 0, 0, 0, 0, 0x01}};
  const AddressRecord nowhere{6, {0x02, 0, 0, 0, 0, 0x77}};
  const UCHAR source[6] = {0x02, 0, 0, 0, 0, 0x01};
  const UCHAR destination[6] = {0x02, 0, 0, 0, 0, 0x02};
  const std::vector<UCHAR> payload(100, 0x5A);

  EXPECT_EQ(client.Inject(adapter, source, destination, 0x0800, payload, true), STATUS_SUCCESS);
  EXPECT_EQ(client.Inject(adapter, source, destination, 0x0800, payload, false), STATUS_SUCCESS);
  KeFlushQueuedDpcs();
  const Frame expected = [&] {
    Frame f(destination, destination + 6);
    f.insert(f.end(), source, source + 6);
    f.push_back(0x08);
    f.push_back(0x00);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  }();
  EXPECT_EQ(Wire(), std::vector<Frame>{expected});
  EXPECT_EQ(Above(), std::vector<Frame>{expected});
  EXPECT_EQ(injectedSeen, 2);

  struct Case {
    const char* what;
    AddressRecord adapter;
    ULONG sourceLength;
    USHORT type;
    std::size_t payloadBytes;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"5-byte source", adapter, 5, 0x0800, 100, STATUS_INVALID_PARAMETER},
      {"zero frame type", adapter, 6, 0, 100, STATUS_INVALID_PARAMETER},
      {"9001-byte payload", adapter, 6, 0x0800, 9001, STATUS_INSUFFICIENT_RESOURCES},
      {"no such adapter", nowhere, 6, 0x0800, 100, STATUS_INVALID_PARAMETER},
      {"9000-byte payload", adapter, 6, 0x0800, 9000, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    InjectRequest* request = client.service()->createInjectRequest();
    SlotOf<InjectSetAddressFn>(request, kInjectSetAdapterAddress)(request, c.adapter.bytes, c.adapter.length);
    SlotOf<InjectSetAddressFn>(request, kInjectSetSourceAddress)(request, source, c.sourceLength);
    SlotOf<InjectSetAddressFn>(request, kInjectSetDestinationAddress)(request, destination, 6);
    SlotOf<InjectSetTypeFn>(request, kInjectSetFrameType)(request, c.type);
    std::vector<UCHAR> bytes(c.payloadBytes, 1);
    SlotOf<InjectSetPayloadFn>(request, kInjectSetPayload)(request, bytes.data(), bytes.size());
    SlotOf<InjectSetDirectionFn>(request, kInjectSetDirection)(request, kTrue);
    EXPECT_EQ(client.service()->injectPacket(request), c.expected) << c.what;
    SlotOf<InjectReleaseFn>(request, kInjectRelease)(request);
  }
  KeFlushQueuedDpcs();
}

TEST_F(NetwedgePath, LinkHeaderRules) {
  ntemu::EmulatedAdapter& card = AddCard();
  Stack();
  USHORT seenType = 0;
  Frame seenPayload;
  Attached([&](NetwedgePacket* packet, bool) {
    seenType = TestClient::FrameType(packet);
    seenPayload = TestClient::Payload(packet);
    return Verdict::Pass;
  });
  auto vlan = [](std::size_t bytes) {
    Frame f = MakeFrame(kCardAddress, kPeerAddress, 0x8100, bytes - 14);
    if (bytes >= 18) {
      f[16] = 0x86;
      f[17] = 0xDD;
    }
    return f;
  };
  auto isl = [](std::size_t bytes) {
    Frame f = MakeFrame({0x01, 0x00, 0x0C, 0x00, 0x00, 0x00}, kPeerAddress, 0x0050, bytes - 14);
    if (bytes >= 40) {
      f[38] = 0x08;
      f[39] = 0x06;
    }
    return f;
  };
  struct Case {
    const char* what;
    Frame frame;
    bool passes;
    USHORT type;
    std::size_t header;
  };
  const Case cases[] = {
      {"13 bytes", Frame(13, 0xFF), false, 0, 0},
      {"plain IPv4", MakeFrame(kCardAddress, kPeerAddress, 0x0800, 46), true, 0x0800, 14},
      {"802.3 length field", MakeFrame(kCardAddress, kPeerAddress, 0x0040, 46), true, 0x0040, 14},
      {"VLAN of 17 bytes", vlan(17), false, 0, 0},
      {"VLAN of 18 bytes", vlan(18), true, 0x86DD, 18},
      {"VLAN of 60 bytes", vlan(60), true, 0x86DD, 18},
      {"ISL of 39 bytes", isl(39), false, 0, 0},
      {"ISL of 60 bytes", isl(60), true, 0x0806, 40},
      {"9014 bytes", MakeFrame(kCardAddress, kPeerAddress, 0x0800, 9000), true, 0x0800, 14},
      {"9015 bytes", MakeFrame(kCardAddress, kPeerAddress, 0x0800, 9001), false, 0, 0},
  };
  for (const Case& c : cases) {
    ForgetFrames();
    seenType = 0;
    seenPayload.clear();
    card.IndicatePacket(c.frame.data(), c.frame.size());
    EXPECT_EQ(Above().size(), c.passes ? 1u : 0u) << c.what;
    if (!c.passes) continue;
    EXPECT_EQ(seenType, c.type) << c.what;
    EXPECT_EQ(seenPayload, Frame(c.frame.begin() + static_cast<long>(c.header), c.frame.end())) << c.what;
  }
  EXPECT_EQ(card.PacketsOut(), 0u);
}

TEST_F(NetwedgePath, LookAheadRoad) {
  ntemu::AdapterConfig config = Card();
  ntemu::EmulatedAdapter& card = AddCard(config);
  Stack();
  const Frame small = MakeFrame(kCardAddress, kPeerAddress, 0x0800, 100);
  const Frame large = MakeFrame(kCardAddress, kPeerAddress, 0x0800, 3000);
  const Frame tooLarge = MakeFrame(kCardAddress, kPeerAddress, 0x0800, 9001);
  EXPECT_EQ(card.IndicateLookAhead(small.data(), small.size(), 128), NDIS_STATUS_SUCCESS) << "whole in the look-ahead";
  EXPECT_EQ(card.IndicateLookAhead(large.data(), large.size(), 128), NDIS_STATUS_SUCCESS) << "the rest transferred";
  EXPECT_EQ(card.IndicateLookAhead(tooLarge.data(), tooLarge.size(), 128), NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_EQ(card.IndicateLookAhead(small.data(), small.size(), 128, 16), NDIS_STATUS_NOT_ACCEPTED) << "header of 16";
  EXPECT_EQ(Above(), (std::vector<Frame>{small, large}));
}

TEST_F(NetwedgePath, ResourcesIndicationIsCopiedAndNotKept) {
  ntemu::EmulatedAdapter& card = AddCard();
  Stack();
  TestClient& holder = Attached([](NetwedgePacket*, bool) { return Verdict::Hold; });
  const Frame frame = MakeFrame(kCardAddress, kPeerAddress, 0x0800, 200, 7);
  EXPECT_EQ(card.IndicatePacket(frame.data(), frame.size(), NDIS_STATUS_RESOURCES), 0);
  EXPECT_EQ(card.PacketsOut(), 0u) << "the card has its buffer back";
  holder.SetDecide({});
  holder.ResumeHeld();
  EXPECT_EQ(Above(), std::vector<Frame>{frame}) << "the copy went up after the card reused its buffer";
}

class NetwedgeDeferred : public NetwedgeTest {
 protected:
  // Above any thread's whole stack: every frame goes to the DPC.
  std::vector<std::pair<const WCHAR*, ULONG>> Parameters() const override { return {{u"MinStackSize", 0x40000000}}; }
};

TEST_F(NetwedgeDeferred, DeferredFramesCompleteWithTheStatusBelow) {
  ntemu::EmulatedAdapter& card = AddCard();
  ntemu::UpperProtocol& stack = Stack();
  Attached();
  const Frame frame = MakeFrame(kPeerAddress, kCardAddress, 0x0800, 64);
  EXPECT_EQ(stack.Send(frame.data(), frame.size()), NDIS_STATUS_PENDING);
  EXPECT_EQ(card.IndicatePacket(frame.data(), frame.size()), 1);
  EXPECT_TRUE(stack.WaitSendsComplete());
  EXPECT_TRUE(card.WaitPacketsReturned());
  EXPECT_EQ(stack.Completions(), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
  EXPECT_EQ(Wire(), std::vector<Frame>{frame});
  EXPECT_EQ(Above(), std::vector<Frame>{frame});
}


constexpr ULONG kMinStack = 0x30000;

class NetwedgeStackDepth : public NetwedgeTest {
 protected:
  std::vector<std::pair<const WCHAR*, ULONG>> Parameters() const override { return {{u"MinStackSize", kMinStack}}; }
};

// Runs `body` on a thread of its own with a 1 MiB stack, with `leave` bytes
// of stack left below the frame it is called from (0: as deep as it starts).
void OnThreadWithStackLeft(std::size_t leave, const std::function<void()>& body) {
  struct Job {
    std::size_t leave;
    const std::function<void()>* body;
  } job{leave, &body};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 1 << 20);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    const auto* job = static_cast<Job*>(argument);
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    IoGetStackLimits(&low, &high);
    const auto here = reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0));
    const std::size_t spend = job->leave == 0 || here - low <= job->leave ? 0 : here - low - job->leave;
    auto* room = static_cast<volatile char*>(spend == 0 ? nullptr : __builtin_alloca(spend));
    if (room != nullptr) room[0] = 0;
    (*job->body)();
    if (room != nullptr) room[spend - 1] = 0;
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// The remaining stack is measured where the frame arrives: a shallow caller
// has the chain run in its own context, a caller deep in its stack has the
// frame deferred to the packet's DPC.
TEST_F(NetwedgeStackDepth, OnlyAFrameArrivingDeepInTheStackIsDeferred) {
  ntemu::EmulatedAdapter& card = AddCard();
  Stack();
  std::mutex lock;
  std::vector<std::thread::id> deciders;
  Attached([&](NetwedgePacket*, bool) {
    std::lock_guard hold(lock);
    deciders.push_back(std::this_thread::get_id());
    return Verdict::Pass;
  });
  const Frame frame = MakeFrame(kCardAddress, kPeerAddress, 0x0800, 64);
  const struct {
    const char* what;
    std::size_t leave;
    bool deferred;
  } cases[] = {
      {"shallow", 0, false},
      {"with a quarter of the minimum left", kMinStack / 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread::id caller;
    OnThreadWithStackLeft(c.leave, [&] {
      caller = std::this_thread::get_id();
      card.IndicatePacket(frame.data(), frame.size());
    });
    KeFlushQueuedDpcs();
    ASSERT_TRUE(card.WaitPacketsReturned());
    std::lock_guard hold(lock);
    ASSERT_EQ(deciders.size(), 1u);
    EXPECT_EQ(deciders.front() != caller, c.deferred);
    deciders.clear();
  }
  EXPECT_EQ(Above().size(), 2u);
}

}  // namespace
}  // namespace netwedge::testing
