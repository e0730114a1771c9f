// A binding's life: its frame size, the requests it forwards and their
// fix-ups, power, two bindings of one address, and unbinding with frames
// held by clients or in flight below.
#include <thread>

#include "drivers/ksupport/pool.h"

#include "drivers/netwedge/testing/netwedge_fixture.h"

namespace netwedge::testing {
namespace {

class NetwedgeBinding : public NetwedgeTest {};

TEST_F(NetwedgeBinding, ForwardsQueriesAndFixesTheirAnswers) {
  ntemu::AdapterConfig config = Card();
  config.macOptions = 0x8 | 0x1;
  ntemu::EmulatedAdapter& card = AddCard(config);
  ntemu::UpperProtocol& stack = Stack();
  ULONG value = 0;
  ULONG written = 0;
  ULONG needed = 0;
  EXPECT_EQ(stack.Query(OID_GEN_MAC_OPTIONS, &value, 4, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value, 0x1u) << "no-loopback is cleared";
  UCHAR address[8] = {};
  EXPECT_EQ(stack.Query(OID_802_3_CURRENT_ADDRESS, address, 8, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 6u);
  EXPECT_EQ(stack.Query(OID_GEN_MAXIMUM_TOTAL_SIZE, &value, 4, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value, 1500u) << "the adapter's own answer goes up";
  EXPECT_EQ(stack.Query(OID_TCP_TASK_OFFLOAD, &value, 4, &written, &needed), NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(stack.Query(OID_PNP_QUERY_POWER, &value, 4, &written, &needed), NDIS_STATUS_SUCCESS);
  NDIS_PNP_CAPABILITIES capabilities{};
  card.SetOidAnswer(OID_PNP_CAPABILITIES, std::vector<UCHAR>(16, 0x02));
  EXPECT_EQ(stack.Query(OID_PNP_CAPABILITIES, &capabilities, 16, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(capabilities.WakeUpCapabilities.MinLinkChangeWakeUp, NdisDeviceStateUnspecified);
  EXPECT_EQ(stack.Query(OID_PNP_CAPABILITIES, &capabilities, 12, &written, &needed), NDIS_STATUS_INVALID_LENGTH)
      << "the adapter's own length check comes first";
  value = 7;
  EXPECT_EQ(stack.Set(0x0001010E, &value, 4, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 4u);
}

TEST_F(NetwedgeBinding, PowerStatesHoldOrFailRequests) {
  ntemu::AdapterConfig config = Card();
  ntemu::EmulatedAdapter& card = AddCard(config);
  ntemu::UpperProtocol& stack = Stack();
  ULONG power = NdisDeviceStateD3;
  ULONG read = 0;
  ULONG needed = 0;
  EXPECT_EQ(stack.Set(OID_PNP_SET_POWER, &power, 2, &read, &needed), NDIS_STATUS_INVALID_LENGTH);
  // The adapter leaves D0: low power (5); requests fail.
  EXPECT_EQ(world().SetAdapterPower(card, NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
  ULONG value = 0;
  EXPECT_EQ(stack.Query(OID_GEN_MAC_OPTIONS, &value, 4, &read, &needed), NDIS_STATUS_FAILURE);
  const Frame frame = MakeFrame(kPeerAddress, kCardAddress, 0x0800, 50);
  EXPECT_EQ(stack.Send(frame.data(), frame.size()), NDIS_STATUS_FAILURE) << "no frames outside the running state";
  // The miniport goes down and back to D0 while the adapter is not: state 6 holds requests.
  EXPECT_EQ(stack.Set(OID_PNP_SET_POWER, &power, 4, &read, &needed), NDIS_STATUS_SUCCESS);
  ULONG low = NdisDeviceStateD2;
  EXPECT_EQ(stack.Set(OID_PNP_SET_POWER, &low, 4, &read, &needed), NDIS_STATUS_FAILURE) << "low to low";
  power = NdisDeviceStateD0;
  EXPECT_EQ(stack.Set(OID_PNP_SET_POWER, &power, 4, &read, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(stack.StartQuery(OID_GEN_MAC_OPTIONS, &value, 4), NDIS_STATUS_PENDING);
  const std::size_t before = card.RequestsSeen().size();
  EXPECT_EQ(world().SetAdapterPower(card, NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(card.RequestsSeen().size(), before + 1) << "the held request went down";
  EXPECT_EQ(stack.FinishRequest(&read, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(stack.Send(frame.data(), frame.size()), NDIS_STATUS_SUCCESS) << "running again";
}

TEST_F(NetwedgeBinding, MediaStatusGoesUpOnlyWhileRunning) {
  ntemu::EmulatedAdapter& card = AddCard();
  ntemu::UpperProtocol& stack = Stack();
  std::vector<NDIS_STATUS> seen;
  stack.OnStatus([&](NDIS_STATUS status) { seen.push_back(status); });
  card.IndicateStatus(NDIS_STATUS_MEDIA_DISCONNECT, nullptr, 0);
  ULONG power = NdisDeviceStateD3;
  ULONG read;
  ULONG needed;
  stack.Set(OID_PNP_SET_POWER, &power, 4, &read, &needed);
  card.IndicateStatus(NDIS_STATUS_MEDIA_CONNECT, nullptr, 0);  // remembered, not indicated
  power = NdisDeviceStateD0;
  stack.Set(OID_PNP_SET_POWER, &power, 4, &read, &needed);
  EXPECT_EQ(seen, (std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_DISCONNECT, NDIS_STATUS_MEDIA_CONNECT}));
}

TEST_F(NetwedgeBinding, OnlyTheNewestBindingOfAnAddressRunsTheChain) {
  ntemu::EmulatedAdapter& older = AddCard(Card(u"card0"));
  ntemu::EmulatedAdapter& newer = AddCard(Card(u"card1"));
  TestClient& client = Attached();
  const Frame frame = MakeFrame(kCardAddress, kPeerAddress, 0x0800, 46);
  older.IndicatePacket(frame.data(), frame.size());
  EXPECT_EQ(client.inboundCalls(), 0);
  newer.IndicatePacket(frame.data(), frame.size());
  EXPECT_EQ(client.inboundCalls(), 1);
  RemoveCard(newer);
  older.IndicatePacket(frame.data(), frame.size());
  EXPECT_EQ(client.inboundCalls(), 2) << "the older runs it again";
}

TEST_F(NetwedgeBinding, FrameSizeIsTheLargerOfTheAdapterAndTheSetting) {
  ntemu::EmulatedAdapter& card = AddCard();
  Stack();
  TestClient& client = Attached([](NetwedgePacket* packet, bool) {
    return SlotOf<PacketTestFn>(packet, kPacketMakeFlat)(packet) ? Verdict::Pass : Verdict::Drop;
  });
  // A flat copy needs a private buffer of the binding's frame size: 1514 for an adapter of 1500.
  const Frame frame = MakeFrame(kCardAddress, kPeerAddress, 0x0800, 1500);
  EXPECT_EQ(kernel().PeakBytes(ksupport::kTagPackets), 0u);
  card.IndicatePacket(frame.data(), frame.size(), NDIS_STATUS_SUCCESS, {14});
  EXPECT_EQ(Above(), std::vector<Frame>{frame});
  EXPECT_EQ(kernel().PeakBytes(ksupport::kTagPackets), 1514u);
  EXPECT_EQ(client.inboundCalls(), 1);
}

TEST_F(NetwedgeBinding, UnbindCompletesHeldAndInFlightFramesAndLosesNoPoolEntry) {
  ntemu::AdapterConfig config = Card();
  config.pendSends = true;
  ntemu::EmulatedAdapter& card = AddCard(config);
  ntemu::UpperProtocol& stack = Stack();
  int calls = 0;
  TestClient& holder = Attached([&](NetwedgePacket*, bool) { return ++calls <= 5 ? Verdict::Hold : Verdict::Pass; });
  holder.ResumeOnFlush(true);
  const Frame frame = MakeFrame(kPeerAddress, kCardAddress, 0x0800, 64);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stack.Send(frame.data(), frame.size()), NDIS_STATUS_PENDING);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(card.IndicatePacket(frame.data(), frame.size()), 1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(stack.Send(frame.data(), frame.size()), NDIS_STATUS_PENDING);  // below
  EXPECT_EQ(holder.Held(), 5u);
  EXPECT_EQ(card.HeldSends(), 2u);
  // The adapter completes its sends while the binding waits for them.
  std::thread completer([&] {
    while (card.HeldSends() != 0) {
      card.CompleteSends(NDIS_STATUS_SUCCESS);
      std::this_thread::yield();
    }
  });
  world().UnbindAdapter(card);
  completer.join();
  RemoveCard(card);
  EXPECT_EQ(holder.flushes(), 1);
  EXPECT_EQ(holder.Held(), 0u);
  EXPECT_TRUE(Above().empty()) << "held inbound frames go back to the adapter";
  const auto completions = stack.Completions();
  EXPECT_EQ(completions, std::vector<NDIS_STATUS>(5, NDIS_STATUS_SUCCESS)) << "every send completed once";
  EXPECT_FALSE(stack.bound());
}

}  // namespace
}  // namespace netwedge::testing
