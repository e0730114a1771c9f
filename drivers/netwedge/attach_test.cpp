// netwedge's start, configuration, control device and client attachment.
#include <cstring>

#include "drivers/netwedge/testing/netwedge_fixture.h"

namespace netwedge::testing {
namespace {

class NetwedgeAttach : public NetwedgeTest {};

TEST_F(NetwedgeAttach, ControlDeviceExistsWhileAVirtualMiniportDoes) {
  EXPECT_FALSE(world().HasDevice(kDeviceName));
  ntemu::EmulatedAdapter& first = AddCard(Card(u"card0"));
  EXPECT_TRUE(world().HasDevice(kDeviceName));
  EXPECT_EQ(kernel().SymbolicLinks().count(kSymbolicName), 1u);
  ntemu::EmulatedAdapter& second = AddCard(Card(u"card1", kPeerAddress));
  RemoveCard(first);
  EXPECT_TRUE(world().HasDevice(kDeviceName)) << "the second miniport still holds it";
  RemoveCard(second);
  EXPECT_FALSE(world().HasDevice(kDeviceName));
  EXPECT_TRUE(kernel().SymbolicLinks().empty());
}

TEST_F(NetwedgeAttach, RequestsToTheControlDevice) {
  AddCard();
  EXPECT_EQ(world().CallDevice(kDeviceName, IRP_MJ_CREATE, 0, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(world().CallDevice(kDeviceName, IRP_MJ_CLEANUP, 0, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(world().CallDevice(kDeviceName, IRP_MJ_CLOSE, 0, nullptr, 0), STATUS_SUCCESS);

  static ksupport::PlatformServiceTable services{};
  services.connectClient = [](void*, void**) -> NTSTATUS { return kStatus(0xC0000022u); };
  struct Case {
    const char* what;
    ULONG code;
    ULONG magic;
    ULONG highest;
    ULONG lowest;
    ULONG length;
    ksupport::PlatformServiceTable* services;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"function 1", 0x422004, ksupport::kDescriptorMagic, 156000, 156000, 80, &services, STATUS_NOT_IMPLEMENTED},
      {"function 3", 0x42200C, ksupport::kDescriptorMagic, 156000, 156000, 80, &services, STATUS_NOT_IMPLEMENTED},
      {"79 bytes", kAttachControlCode, ksupport::kDescriptorMagic, 156000, 156000, 79, &services, STATUS_INVALID_PARAMETER},
      {"wrong magic", kAttachControlCode, 0x43444C42, 156000, 156000, 80, &services, STATUS_INVALID_PARAMETER},
      {"highest 155999", kAttachControlCode, ksupport::kDescriptorMagic, 155999, 100000, 80, &services, STATUS_INVALID_PARAMETER},
      {"lowest 156001", kAttachControlCode, ksupport::kDescriptorMagic, 200000, 156001, 80, &services, STATUS_INVALID_PARAMETER},
      {"no service table", kAttachControlCode, ksupport::kDescriptorMagic, 156000, 156000, 80, nullptr, STATUS_INVALID_PARAMETER},
      // Accepted: the connect entry's own status comes back unchanged.
      {"200000..100000", kAttachControlCode, ksupport::kDescriptorMagic, 200000, 100000, 80, &services, kStatus(0xC0000022u)},
  };
  for (const Case& c : cases) {
    ksupport::PlatformDescriptor descriptor{};
    descriptor.magic = c.magic;
    descriptor.highestVersion = c.highest;
    descriptor.lowestVersion = c.lowest;
    descriptor.serviceTable = c.services;
    EXPECT_EQ(world().CallDevice(kDeviceName, IRP_MJ_INTERNAL_DEVICE_CONTROL, c.code, &descriptor, c.length), c.expected)
        << c.what;
  }
  EXPECT_EQ(world().CallDevice(kDeviceName, IRP_MJ_DEVICE_CONTROL, kAttachControlCode, nullptr, 0),
            STATUS_INVALID_DEVICE_REQUEST)
      << "no handler for other major functions";
}

TEST_F(NetwedgeAttach, SixtyFourthClientIsRefusedAndReleasedOnce) {
  AddCard();
  for (int i = 0; i < kClientLimit - 1; ++i) ASSERT_EQ(AddClient().Attach(world()), STATUS_SUCCESS) << i;
  TestClient& extra = AddClient();
  EXPECT_EQ(extra.Attach(world()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(extra.releases(), 1);
  EXPECT_FALSE(extra.connected());
}

TEST_F(NetwedgeAttach, RefusedConnectReleasesTheClientAndLeavesTheCount) {
  AddCard();
  TestClient& refusing = AddClient();
  refusing.RefuseConnect(true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(refusing.Attach(world()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(refusing.releases(), 3);
  for (int i = 0; i < kClientLimit - 1; ++i) ASSERT_EQ(AddClient().Attach(world()), STATUS_SUCCESS) << i;
}

TEST_F(NetwedgeAttach, CallbackTablesRegisterOnceAndOnlyForTheInterface) {
  AddCard();
  TestClient& client = Attached();
  void* registry = client.registry();
  auto query = SlotOf<QueryInterfaceFn>(registry, kRegistryQueryInterface);
  auto release = SlotOf<ReleaseInterfaceFn>(registry, kRegistryReleaseInterface);
  ClientCallbackTable table{};
  void* service = nullptr;
  EXPECT_TRUE(query(registry, &kInterfaceGuid, &service, &table));
  EXPECT_FALSE(query(registry, &kInterfaceGuid, &service, &table)) << "the same table twice";
  GUID other = kInterfaceGuid;
  other.Data1 ^= 1;
  ClientCallbackTable second{};
  EXPECT_FALSE(query(registry, &other, &service, &second)) << "another interface";
  auto* offered = static_cast<ServiceInterface*>(service);
  EXPECT_EQ(offered->size, 136u);
  EXPECT_TRUE(offered->guid == kInterfaceGuid);
  EXPECT_EQ(offered->resume, offered->resumeAgain);
  release(registry, &kInterfaceGuid, nullptr, &table);
  release(registry, &kInterfaceGuid, nullptr, &second);  // never registered: returns at once
}

TEST_F(NetwedgeAttach, UnloadDetachesEveryClient) {
  ntemu::EmulatedAdapter& card = AddCard();
  TestClient& a = Attached();
  TestClient& b = Attached();
  RemoveCard(card);
  ASSERT_TRUE(driver().Unload());
  EXPECT_FALSE(a.connected());
  EXPECT_FALSE(b.connected());
}

struct ParameterCase {
  std::vector<std::pair<const WCHAR*, ULONG>> values;
  NetwedgeSettings expected;
};

class NetwedgeParameters : public NetwedgeTest, public ::testing::WithParamInterface<ParameterCase> {
 protected:
  std::vector<std::pair<const WCHAR*, ULONG>> Parameters() const override { return GetParam().values; }
};

TEST_P(NetwedgeParameters, OutOfRangeValuesKeepTheDefaults) {
  const NetwedgeSettings settings = CurrentSettings();
  EXPECT_EQ(settings.poolSize, GetParam().expected.poolSize);
  EXPECT_EQ(settings.maxPacketSize, GetParam().expected.maxPacketSize);
  EXPECT_EQ(settings.minStackSize, GetParam().expected.minStackSize);
}

INSTANTIATE_TEST_SUITE_P(
    Values, NetwedgeParameters,
    ::testing::Values(ParameterCase{{}, {128, 1514, 16384}},
                      ParameterCase{{{u"PoolSize", 31}, {u"MaxPacketSize", 9015}}, {128, 1514, 16384}},
                      ParameterCase{{{u"PoolSize", 8193}}, {128, 1514, 16384}},
                      ParameterCase{{{u"PoolSize", 32}, {u"MaxPacketSize", 9014}, {u"MinStackSize", 0}}, {32, 9014, 0}},
                      ParameterCase{{{u"PoolSize", 8192}, {u"MaxPacketSize", 0}}, {8192, 0, 16384}}));

}  // namespace
}  // namespace netwedge::testing
