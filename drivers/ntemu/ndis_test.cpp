// The emulated NDIS: pools and descriptors, the misuse checks, and the two
// edges with a minimal pass-through driver (a protocol below, a layered
// miniport above) written in the test.
#include <cstring>
#include <string>
#include <vector>

#include "drivers/ntemu/testing/ndis_test.h"

namespace ntemu {
namespace {

using testing::OneMisuseOf;

class NdisPools : public testing::NdisTest {};

TEST_F(NdisPools, ExhaustedPoolAnswersResourcesAndFreedDescriptorsComeBack) {
  NDIS_STATUS status;
  NDIS_HANDLE pool;
  NdisAllocatePacketPoolEx(&status, &pool, 2, 1, 16);
  ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
  NDIS_PACKET* packets[4] = {};
  for (int i = 0; i < 3; ++i) {
    NdisAllocatePacket(&status, &packets[i], pool);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS) << i;
  }
  NdisAllocatePacket(&status, &packets[3], pool);
  EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
  EXPECT_EQ(packets[3], nullptr);
  EXPECT_EQ(NdisPacketPoolUsage(pool), 3u);
  NdisFreePacket(packets[0]);
  NdisAllocatePacket(&status, &packets[3], pool);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(NdisGetPoolFromPacket(packets[3]), pool);
  for (int i = 1; i < 4; ++i) NdisFreePacket(packets[i]);
  NdisFreePacketPool(pool);
}

TEST_F(NdisPools, MisusesAreReported) {
  NDIS_STATUS status;
  NDIS_HANDLE pool;
  NDIS_HANDLE buffers;
  NdisAllocatePacketPoolEx(&status, &pool, 4, 0, 16);
  NdisAllocateBufferPool(&status, &buffers, 4);
  NDIS_PACKET* packet;
  NdisAllocatePacket(&status, &packet, pool);
  NDIS_BUFFER* buffer;
  UCHAR bytes[20] = {};
  NdisAllocateBuffer(&status, &buffer, buffers, bytes, sizeof bytes);
  ExpectMisuses();

  NdisFreePacket(packet);
  NdisFreePacket(packet);
  EXPECT_TRUE(OneMisuseOf(TakeMisuses(), MisuseKind::PacketMisuse)) << "packet freed twice";

  NdisFreeBuffer(buffer);
  NdisFreeBuffer(buffer);
  EXPECT_TRUE(OneMisuseOf(TakeMisuses(), MisuseKind::PacketMisuse)) << "buffer freed twice";

  NdisAllocatePacket(&status, &packet, pool);
  NdisFreePacketPool(pool);
  EXPECT_TRUE(OneMisuseOf(TakeMisuses(), MisuseKind::PacketMisuse)) << "pool freed with a packet out";

  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  NDIS_HANDLE wrapper;
  NdisMInitializeWrapper(&wrapper, nullptr, nullptr, nullptr);
  KeLowerIrql(old);
  EXPECT_TRUE(OneMisuseOf(TakeMisuses(), MisuseKind::WrongIrql)) << "registration at DISPATCH_LEVEL";
  EXPECT_EQ(wrapper, nullptr);

  NdisFreeBufferPool(buffers);
}

TEST_F(NdisPools, LookasideListKeepsEntriesUpToItsDepth) {
  NPAGED_LOOKASIDE_LIST list;
  const ULONG tag = PoolTag("Test");
  NdisInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, tag, 2);
  void* entries[3];
  for (auto& e : entries) e = NdisAllocateFromNPagedLookasideList(&list);
  EXPECT_EQ(kernel().OutstandingBlocks(tag), 3u);
  for (auto& e : entries) NdisFreeToNPagedLookasideList(&list, e);
  EXPECT_EQ(kernel().OutstandingBlocks(tag), 2u) << "the third entry goes back to the pool";
  EXPECT_EQ(NdisAllocateFromNPagedLookasideList(&list), entries[1]) << "last in, first out";
  NdisFreeToNPagedLookasideList(&list, entries[1]);
  NdisDeleteNPagedLookasideList(&list);
  EXPECT_EQ(kernel().OutstandingBlocks(tag), 0u);
}

// ---- A pass-through driver over both edges ----

struct PassThrough {
  NDIS_HANDLE wrapper = nullptr;
  NDIS_HANDLE protocol = nullptr;
  NDIS_HANDLE driver = nullptr;
  NDIS_HANDLE binding = nullptr;
  NDIS_HANDLE miniport = nullptr;
  NDIS_HANDLE packets = nullptr;
  LONG keep = 0;  // what the receive handler answers
  std::vector<NDIS_PACKET*> kept;
};
PassThrough* g_pass = nullptr;

void Bind(NDIS_STATUS* status, NDIS_HANDLE, UNICODE_STRING*, PVOID section, PVOID) {
  NDIS_HANDLE config;
  NdisOpenProtocolConfiguration(status, &config, static_cast<UNICODE_STRING*>(section));
  if (*status != NDIS_STATUS_SUCCESS) return;
  NDIS_CONFIGURATION_PARAMETER* upper;
  UNICODE_STRING keyword;
  RtlInitUnicodeString(&keyword, u"UpperBindings");
  NdisReadConfiguration(status, &upper, config, &keyword, NdisParameterString);
  std::u16string name(upper->StringData.Buffer, upper->StringData.Length / 2);
  NdisCloseConfiguration(config);
  NDIS_STATUS openError;
  UINT index;
  NDIS_MEDIUM media[] = {NdisMedium802_3};
  UNICODE_STRING adapter{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  NdisOpenAdapter(status, &openError, &g_pass->binding, &index, media, 1, g_pass->protocol, g_pass, &adapter, 0,
                  nullptr);
  if (*status != NDIS_STATUS_SUCCESS) return;
  *status = NdisIMInitializeDeviceInstanceEx(g_pass->driver, &adapter, g_pass);
}

void Unbind(NDIS_STATUS* status, NDIS_HANDLE, NDIS_HANDLE) {
  NdisIMDeInitializeDeviceInstance(g_pass->miniport);
  NdisCloseAdapter(status, g_pass->binding);
}

LONG ReceivePacket(NDIS_HANDLE, NDIS_PACKET* packet) {
  NdisMIndicateReceivePacket(g_pass->miniport, &packet, 1);
  if (g_pass->keep != 0) g_pass->kept.push_back(packet);
  return g_pass->keep;
}

void SendComplete(NDIS_HANDLE, NDIS_PACKET* packet, NDIS_STATUS status) {
  NdisMSendComplete(g_pass->miniport, packet, status);
}

NDIS_STATUS Initialize(NDIS_STATUS*, UINT* selected, NDIS_MEDIUM*, UINT, NDIS_HANDLE handle, NDIS_HANDLE) {
  g_pass->miniport = handle;
  *selected = 0;
  NdisMSetAttributesEx(handle, g_pass, 0, NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER, NdisInterfaceInternal);
  return NDIS_STATUS_SUCCESS;
}

void Halt(NDIS_HANDLE) {}

NDIS_STATUS Send(NDIS_HANDLE, NDIS_PACKET* packet, UINT) {
  NDIS_STATUS status;
  NdisSend(&status, g_pass->binding, packet);  // the same packet goes down: it has a free stack location
  return status;
}

void ReturnPacket(NDIS_HANDLE, NDIS_PACKET* packet) { (void)packet; }

class NdisEdges : public testing::NdisTest {
 protected:
  void SetUp() override {
    NdisTest::SetUp();
    g_pass = &m_pass;
    NdisMInitializeWrapper(&m_pass.wrapper, nullptr, nullptr, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS mc{};
    mc.MajorNdisVersion = 5;
    mc.InitializeHandler = Initialize;
    mc.HaltHandler = Halt;
    mc.SendHandler = Send;
    mc.ReturnPacketHandler = ReturnPacket;
    ASSERT_EQ(NdisIMRegisterLayeredMiniport(m_pass.wrapper, &mc, sizeof mc, &m_pass.driver), NDIS_STATUS_SUCCESS);
    NDIS_PROTOCOL_CHARACTERISTICS pc{};
    pc.MajorNdisVersion = 5;
    RtlInitUnicodeString(&pc.Name, u"pass");
    pc.BindAdapterHandler = Bind;
    pc.UnbindAdapterHandler = Unbind;
    pc.ReceivePacketHandler = ReceivePacket;
    pc.SendCompleteHandler = SendComplete;
    NDIS_STATUS status;
    NdisRegisterProtocol(&status, &m_pass.protocol, &pc, sizeof pc);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    NdisIMAssociateMiniport(m_pass.driver, m_pass.protocol);
  }
  void BeforeBalance() override {
    NDIS_STATUS status;
    NdisDeregisterProtocol(&status, m_pass.protocol);
    NdisIMDeregisterLayeredMiniport(m_pass.driver);
    NdisTerminateWrapper(m_pass.wrapper, nullptr);
    g_pass = nullptr;
  }

  static AdapterConfig Card() {
    AdapterConfig config;
    config.name = u"\\Device\\card0";
    config.upperBinding = u"\\Device\\pass_card0";
    config.address = {2, 0, 0, 0, 0, 1};
    return config;
  }

  PassThrough m_pass;
};

TEST_F(NdisEdges, FramesCrossBothWaysAndUnbindLeavesNothing) {
  std::vector<std::vector<UCHAR>> wire;
  std::vector<std::vector<UCHAR>> above;
  EmulatedAdapter card(world(), Card(), [&](const UCHAR* f, std::size_t n) { wire.emplace_back(f, f + n); });
  ASSERT_EQ(world().BindAdapter(card), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(world().VirtualMiniports(), std::vector<std::u16string>{u"\\Device\\pass_card0"});
  {
    UpperProtocol stack(world(), u"\\Device\\pass_card0", [&](const UCHAR* f, std::size_t n) { above.emplace_back(f, f + n); });
    ASSERT_TRUE(stack.bound());
    std::vector<UCHAR> frame(60);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<UCHAR>(i);
    EXPECT_EQ(stack.Send(frame.data(), frame.size(), {14, 20}), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], frame);
    EXPECT_EQ(card.IndicatePacket(frame.data(), frame.size(), NDIS_STATUS_SUCCESS, {7}), 0);
    ASSERT_EQ(above.size(), 1u);
    EXPECT_EQ(above[0], frame);
    EXPECT_EQ(card.PacketsOut(), 0u);
  }
  EXPECT_EQ(world().UnbindAdapter(card), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(world().VirtualMiniports().empty());
}

TEST_F(NdisEdges, KeptPacketIsHeldUntilReturnedAndASecondReturnIsAMisuse) {
  EmulatedAdapter card(world(), Card(), [](const UCHAR*, std::size_t) {});
  ASSERT_EQ(world().BindAdapter(card), NDIS_STATUS_SUCCESS);
  UCHAR frame[60] = {};
  m_pass.keep = 1;
  EXPECT_EQ(card.IndicatePacket(frame, sizeof frame), 1);
  EXPECT_EQ(card.PacketsOut(), 1u);
  ASSERT_EQ(m_pass.kept.size(), 1u);
  NDIS_PACKET* packet = m_pass.kept[0];
  NdisReturnPackets(&packet, 1);
  EXPECT_EQ(card.PacketsOut(), 0u);
  ExpectMisuses();
  NdisReturnPackets(&packet, 1);
  EXPECT_TRUE(OneMisuseOf(TakeMisuses(), MisuseKind::PacketMisuse));

  // A card short of buffers indicates with NDIS_STATUS_RESOURCES: keeping it is a misuse.
  m_pass.kept.clear();
  EXPECT_EQ(card.IndicatePacket(frame, sizeof frame, NDIS_STATUS_RESOURCES), 0);
  EXPECT_TRUE(OneMisuseOf(TakeMisuses(), MisuseKind::PacketMisuse));
  EXPECT_EQ(card.PacketsOut(), 0u);
  world().UnbindAdapter(card);
}

}  // namespace
}  // namespace ntemu
