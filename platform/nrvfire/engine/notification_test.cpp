#include "platform/nrvfire/engine/notification.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/nrvfire/engine/testing/engine_test_support.h"

namespace platform::nrvfire {
namespace {

using namespace NrvFire;
using testing::EngineHarness;
using testing::RuleId;
using Verdict = FlowVerdict::Kind;

// Answers every notification through the control object with a fixed
// action, or not at all.
class Handler final : public IPointProductNotify {
 public:
  void OnRegistered() override { ++registered; }
  FWSTATUS OnNotify(INotification* notification) override {
    ++notified;
    action = notification->GetAction(30);
    destinationPort = ntohs(notification->GetDestinationPort());
    result = notification->GetResult();
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 7;
    hasPacket = notification->GetPacket(&data, &length) || data != nullptr || length != 0;
    if (answer) answerStatus = control->AnswerNotification(notification->GetNotificationId(), *answer, 0, 0);
    return FWSTATUS_SUCCESS;
  }
  void OnPolicyChanged(const GUID&) override { ++policyChanges; }
  void OnUnregistered() override { ++unregistered; }

  IPyrolithControl* control = nullptr;
  std::optional<FW_ACTION> answer;
  int registered = 0;
  int notified = 0;
  int policyChanges = 0;
  int unregistered = 0;
  FW_ACTION action = FW_ACTION_INVALID;
  std::uint16_t destinationPort = 0;
  FWSTATUS result = 0;
  FWSTATUS answerStatus = -1;
  bool hasPacket = true;
};

void AskForAll(IRuleBuilder* rules, IPolicyBuilder* policy) {
  ASSERT_EQ(rules->CreateRule(RuleId(1)), 0);
  ASSERT_EQ(rules->SetAction(FW_ACTION_ASK_POINT_PRODUCT, GUID{}, 30), 0);
  ASSERT_EQ(policy->AddRule(rules), 0);
}

TEST(Notifications, ThePointProductsAnswerDecidesTheConnection) {
  struct Row {
    const char* name;
    bool handler;
    std::optional<FW_ACTION> answer;
    Verdict expected;
  };
  const Row rows[] = {
      {"allowed", true, FW_ACTION_ALLOW, Verdict::kConnect},
      {"blocked", true, FW_ACTION_BLOCK_AND_RESET_CONNECTION, Verdict::kReset},
      {"absorbed", true, FW_ACTION_ABSORB, Verdict::kAbsorb},
      {"never answered", true, std::nullopt, Verdict::kReset},
      {"no handler", false, std::nullopt, Verdict::kConnect},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHarness h(std::chrono::milliseconds(50));
    h.Start(AskForAll);
    Handler handler;
    handler.control = h.control;
    handler.answer = row.answer;
    if (row.handler) {
      ASSERT_EQ(h.control->RegisterNotificationHandler(&handler), 0);
    }
    const std::size_t c = h.Browse(8080);
    EXPECT_EQ(h.sim.Record(c).decision.kind, row.expected);
    EXPECT_EQ(handler.notified, row.handler ? 1 : 0);
    if (row.handler) {
      EXPECT_EQ(handler.action, FW_ACTION_ASK_POINT_PRODUCT);
      EXPECT_EQ(handler.destinationPort, 8080);
      EXPECT_EQ(handler.result, FWSTATUS_PENDING);
      EXPECT_FALSE(handler.hasPacket);
      EXPECT_EQ(handler.answerStatus, row.answer ? FWSTATUS_SUCCESS : -1);
    }
    EXPECT_EQ(h.stub.Calls(StubCallback::kConnectOutbound), 0);
    h.sim.Close(c);
  }
}

TEST(Notifications, ARuleWhosePlugInIsAbsentAsksThePointProductWithTheCallPlugInAction) {
  EngineHarness h;
  h.Start();
  Handler handler;
  handler.control = h.control;
  handler.answer = FW_ACTION_BLOCK_AND_RESET_CONNECTION;
  ASSERT_EQ(h.control->RegisterNotificationHandler(&handler), 0);
  EXPECT_EQ(handler.registered, 1);
  ASSERT_EQ(h.control->UnregisterById(testing::kPlugin), 0);
  const std::size_t c = h.Browse(80);
  EXPECT_EQ(handler.action, FW_ACTION_CALL_PLUGIN);
  EXPECT_EQ(h.sim.Record(c).decision.kind, Verdict::kReset);

  // Answers that fit no waiting notification.
  EXPECT_EQ(h.control->AnswerNotification(999, FW_ACTION_ALLOW, 0, 0), FWSTATUS_NOT_FOUND);
  EXPECT_EQ(h.control->AnswerNotification(1, FW_ACTION_ALLOW, 0, 0), FWSTATUS_NOT_FOUND);
  EXPECT_EQ(h.control->AnswerNotification(1, FW_ACTION_CALL_PLUGIN, 0, 0), FWSTATUS_INVALID_PARAMETER);

  // The handler hears of policy changes and of its end.
  ASSERT_EQ(h.manager->DeletePolicy(testing::kPolicy), 0);
  EXPECT_EQ(handler.policyChanges, 1);
  ASSERT_EQ(h.control->RegisterNotificationHandler(nullptr), 0);
  EXPECT_EQ(handler.unregistered, 1);
  h.sim.Close(c);
}

}  // namespace
}  // namespace platform::nrvfire
