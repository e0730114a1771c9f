#include "core/service/plugin/notification_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/service/plugin/testing/fake_engine_test_support.h"

namespace {

using namespace core::service;
using namespace NrvFire;

class FakeNotification final : public INotification {
 public:
  std::uint64_t GetNotificationId() const override { return 17; }
  std::uint16_t GetProtocol() const override { return 6; }
  FW_ADDRESS GetSourceAddress() const override { return source; }
  FW_ADDRESS GetDestinationAddress() const override { return destination; }
  std::uint16_t GetSourcePort() const override { return Wire(50000); }
  std::uint16_t GetDestinationPort() const override { return Wire(destinationPort); }
  bool GetPacket(const std::uint8_t** data, std::uint32_t* length) const override {
    *data = nullptr;
    *length = 0;
    return false;
  }
  FW_ACTION GetAction(std::uint32_t value) const override { return value == 30 ? action : FW_ACTION_INVALID; }
  FWSTATUS GetResult() const override { return FWSTATUS_PENDING; }

  static std::uint16_t Wire(std::uint16_t port) {
    std::uint16_t wire = 0;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&wire);
    bytes[0] = static_cast<std::uint8_t>(port >> 8);
    bytes[1] = static_cast<std::uint8_t>(port);
    return wire;
  }

  FW_ADDRESS source;
  FW_ADDRESS destination;
  std::uint16_t destinationPort = 80;
  FW_ACTION action = FW_ACTION_CALL_PLUGIN;
};

FW_ADDRESS V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  FW_ADDRESS address;
  address.ipVersion = FW_IP_VERSION_4;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

TEST(NotificationHandler, BlocksWebTrafficAndLetsTheRestPass) {
  const struct {
    std::uint16_t port;
    FW_ACTION ruleAction;
    const char* answer;  // empty: not answered
    const char* written;
  } cases[] = {
      {80, FW_ACTION_CALL_PLUGIN, "AnswerNotification 17 6", "    Ask Lookward - blocking the traffic\n"},
      {443, FW_ACTION_CALL_PLUGIN, "AnswerNotification 17 1", "    Ask Lookward - allowing the traffic\n"},
      {80, FW_ACTION_ASK_POINT_PRODUCT, "", "    No packet included.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto engine = std::make_shared<plugin_test::FakeEngine>();
    auto* control = new plugin_test::FakeControl(engine);
    CNotificationHandler handler;
    handler.SetControl(control);
    FakeNotification notification;
    notification.source = V4(192, 168, 1, 20);
    notification.destination = V4(93, 184, 216, 34);
    notification.destinationPort = c.port;
    notification.action = c.ruleAction;

    testing::internal::CaptureStdout();
    EXPECT_EQ(handler.OnNotify(&notification), FWSTATUS_PENDING);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("    Network Protocol 0x0006\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Src IP Address \t\t192.168.1.20\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Dst IP Address \t\t93.184.216.34\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Src port 50000    Dst port " + std::to_string(c.port) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(c.written), std::string::npos) << out;
    EXPECT_EQ(engine->Count("AnswerNotification"), *c.answer ? 1u : 0u);
    if (*c.answer) {
      EXPECT_EQ(engine->Count(c.answer), 1u);
    }
    control->Release();
  }
}

TEST(NotificationHandler, WritesIPv6AddressesAndNeedsNoControlToDecide) {
  CNotificationHandler handler;  // never given a control object
  FakeNotification notification;
  notification.source.ipVersion = FW_IP_VERSION_6;
  for (int i = 0; i < 16; ++i) notification.source.bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
  notification.destination = V4(10, 0, 0, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(handler.OnNotify(&notification), FWSTATUS_PENDING);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\t\tf0f1:f2f3:f4f5:f6f7:f8f9:fafb:fcfd:feff\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    Ask Lookward - blocking the traffic\n"), std::string::npos) << out;
}

}  // namespace
