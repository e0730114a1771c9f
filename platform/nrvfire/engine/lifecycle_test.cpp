// Registration and unregistration of point products and plug-ins, also
// while connections are being decided.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/nrvfire/engine/testing/engine_test_support.h"
#include "platform/nrvfire/fw_guid.h"
#include "tests/testkit/wait_until.h"

namespace platform::nrvfire {
namespace {

using namespace NrvFire;
using testing::EngineHarness;
using testing::kPlugin;
using testing::kProduct;
using testing::kProductClass;
using testing::V4;

// Fails the whole program when `work` does not finish in time: a hang shows
// as a failure with a message, not as a test that never ends.
template <typename Work>
void WithinMinutes(const char* what, Work work) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    std::fprintf(stderr, "%s hangs\n", what);
    std::abort();
  }
  done.get();
}

// Connections opened, fed and closed on another thread for as long as
// `running` holds.
void Traffic(Engine& engine, std::atomic<bool>& running, std::atomic<int>& connections) {
  Simulator sim(engine.flows());
  while (running.load()) {
    SimConnect plan;
    plan.processId = 1234;
    plan.remoteAddress = V4(10, 0, 0, 1);
    const std::size_t c = sim.Connect(plan);
    sim.Send(c, "GET / HTTP/1.1\r\n\r\n");
    sim.Receive(c, "HTTP/1.1 200 OK\r\n\r\n");
    sim.Close(c);
    ++connections;
  }
}

TEST(Lifecycle, AHundredStartsAndStopsInARowWithTrafficNeverHang) {
  EngineHarness h;
  // Counted as written: the traffic pushes old lines out of the memory
  // journal.
  std::atomic<int> registered{0};
  std::atomic<int> unregistered{0};
  const std::string unregisterLine = "unregister id=" + FormatGuidUtf8(kProduct) + " point-product status=0";
  h.engine.journal().SetObserver([&](const std::string& line) {
    if (line.rfind("register-point-product", 0) == 0) ++registered;
    if (line == unregisterLine) ++unregistered;
  });
  std::atomic<bool> running{true};
  std::atomic<int> connections{0};
  std::thread traffic(Traffic, std::ref(h.engine), std::ref(running), std::ref(connections));
  WithinMinutes("start and stop", [&] {
    for (int i = 0; i < 100; ++i) {
      h.Start();
      // Some traffic while registered, so that callbacks are under way when
      // the plug-in goes.
      const int before = connections.load();
      testkit::WaitUntil([&] { return connections.load() != before; }, std::chrono::seconds(1),
                         std::chrono::milliseconds(1));
      h.Stop();
    }
  });
  running = false;
  traffic.join();
  EXPECT_EQ(h.stub.Registered(), 100);
  EXPECT_EQ(h.stub.Unregistered(), 100);
  EXPECT_EQ(h.engine.OpenFlowCount(), 0u);
  EXPECT_GE(connections.load(), 100);
  EXPECT_GT(h.stub.Calls(StubCallback::kOutbound), 0);
  EXPECT_EQ(registered.load(), 100);
  EXPECT_EQ(unregistered.load(), 100);
  h.engine.journal().SetObserver(nullptr);
}

TEST(Lifecycle, APlugInMayUnregisterEverythingFromWithinItsOwnCallback) {
  for (const StubCallback at : {StubCallback::kConnectOutbound, StubCallback::kOutbound}) {
    SCOPED_TRACE(at == StubCallback::kOutbound ? "data callback" : "connect callback");
    EngineHarness h;
    h.Start();
    h.stub.SetHook([&](StubCallback callback, NrvFire::IRequest*) {
      if (callback != at) return;
      EXPECT_EQ(h.control->UnregisterById(kPlugin), 0);
      EXPECT_EQ(h.control->UnregisterById(kProduct), 0);
    });
    std::size_t c = 0;
    WithinMinutes("unregistration from a callback", [&] {
      c = h.Browse();
      h.sim.Send(c, "GET /");
    });
    EXPECT_EQ(h.stub.Unregistered(), 1);
    // Let through after a connect decided by an ended plug-in; a chunk whose
    // decision the ended plug-in could not complete any more is given up.
    EXPECT_EQ(h.sim.Record(c).toRemote, at == StubCallback::kOutbound ? "" : "GET /");
    EXPECT_EQ(h.sim.Record(c).reset, at == StubCallback::kOutbound);
    h.sim.Close(c);
    EXPECT_EQ(h.stub.Closed(), 0);  // unregistered: no more calls
  }
}

TEST(Lifecycle, ReleasingTheLastControlReferenceUnregistersThePointProduct) {
  EngineHarness h;
  h.Start();
  h.manager->Release();
  h.manager = nullptr;
  h.control->Release();
  h.control = nullptr;
  EXPECT_EQ(h.stub.Unregistered(), 1);

  // Gone with its policies; the id is free again.
  ASSERT_EQ(h.factory->RegisterPointProduct(&h.control, kProductClass, kProduct), 0);
  ASSERT_EQ(h.control->GetPolicyManager(&h.manager, IID_IPolicyManager), 0);
  IPolicyList* list = nullptr;
  ASSERT_EQ(h.manager->GetExistingPolicyList(FW_POLICY_TYPE_STREAM, &list), 0);
  EXPECT_EQ(list->GetCount(), 0u);
  list->Release();
}

TEST(Lifecycle, AControlOfAnEarlierRegistrationCannotTouchALaterOne) {
  EngineHarness h;
  IPyrolithControl* first = nullptr;
  ASSERT_EQ(h.factory->RegisterPointProduct(&first, kProductClass, kProduct), 0);
  IPolicyManager* firstManager = nullptr;
  ASSERT_EQ(first->GetPolicyManager(&firstManager, IID_IPolicyManager), 0);
  ASSERT_EQ(first->UnregisterById(kProduct), 0);
  h.Start();

  IStreamInspectSink* sink = nullptr;
  IPolicyManager* manager = nullptr;
  IPolicyBuilder* builder = nullptr;
  EXPECT_EQ(first->UnregisterById(kPlugin), FWSTATUS_NOT_FOUND);
  EXPECT_EQ(first->UnregisterById(kProduct), FWSTATUS_NOT_FOUND);
  EXPECT_EQ(first->GetPolicyManager(&manager, IID_IPolicyManager), FWSTATUS_INVALID_STATE);
  EXPECT_EQ(first->RegisterUserModePlugin(testing::RuleId(5), &h.stub, IID_IStreamInspectSink, &sink),
            FWSTATUS_INVALID_STATE);
  EXPECT_EQ(firstManager->DeletePolicy(testing::kPolicy), FWSTATUS_INVALID_STATE);
  EXPECT_EQ(firstManager->CreatePolicyBuilder(&builder), FWSTATUS_INVALID_STATE);
  firstManager->Release();
  first->Release();

  const std::size_t c = h.Browse();
  EXPECT_EQ(h.stub.Calls(StubCallback::kConnectOutbound), 1);
  h.sim.Close(c);
}

TEST(Lifecycle, RegistrationsRefuseWhatIsTakenOrMalformed) {
  EngineHarness h;
  h.Start();
  IPyrolithControl* control = nullptr;
  IStreamInspectSink* sink = nullptr;
  IPolicyManager* manager = nullptr;
  IProcessInfoService* service = nullptr;
  StubPlugin other(testing::RuleId(9));
  struct Case {
    const char* call;
    FWSTATUS status;
    FWSTATUS expected;
  };
  const Case cases[] = {
      {"point product twice", h.factory->RegisterPointProduct(&control, kProductClass, kProduct),
       FWSTATUS_ALREADY_EXISTS},
      {"point product under a plug-in's id", h.factory->RegisterPointProduct(&control, kProductClass, kPlugin),
       FWSTATUS_ALREADY_EXISTS},
      {"no out control", h.factory->RegisterPointProduct(nullptr, kProductClass, testing::RuleId(8)),
       FWSTATUS_INVALID_PARAMETER},
      {"plug-in twice", h.control->RegisterUserModePlugin(kPlugin, &other, IID_IStreamInspectSink, &sink),
       FWSTATUS_ALREADY_EXISTS},
      {"plug-in under the point product's id",
       h.control->RegisterUserModePlugin(kProduct, &other, IID_IStreamInspectSink, &sink), FWSTATUS_ALREADY_EXISTS},
      {"sink of another interface",
       h.control->RegisterUserModePlugin(testing::RuleId(9), &other, IID_IPolicyManager, &sink),
       FWSTATUS_NOT_SUPPORTED},
      {"no plug-in", h.control->RegisterUserModePlugin(testing::RuleId(9), nullptr, IID_IStreamInspectSink, &sink),
       FWSTATUS_INVALID_PARAMETER},
      {"manager of another interface", h.control->GetPolicyManager(&manager, IID_IStreamInspectSink),
       FWSTATUS_NOT_SUPPORTED},
      {"process service of another interface", h.control->GetProcessInfoService(&service, IID_IPolicyManager),
       FWSTATUS_NOT_SUPPORTED},
      {"unknown id", h.control->UnregisterById(testing::RuleId(9)), FWSTATUS_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.call;
  EXPECT_EQ(control, nullptr);
  EXPECT_EQ(sink, nullptr);
  EXPECT_EQ(other.Registered(), 0);
}

TEST(Lifecycle, APlugInThatRefusesItsRegistrationIsNotCalled) {
  class Refusing final : public IStreamInspectPlugin {
   public:
    FWSTATUS InspectInbound(IRequest*) override { return Called(); }
    FWSTATUS InspectOutbound(IRequest*) override { return Called(); }
    FWSTATUS ConnectInbound(IRequest*) override { return Called(); }
    FWSTATUS ConnectOutbound(IRequest*) override { return Called(); }
    void ConnectionClosed(IConnection*) override { Called(); }
    FWSTATUS OnRegistered() override { return FWSTATUS_FAILURE; }
    void OnUnregistered() override { Called(); }
    GUID GetPluginId() override { return kPlugin; }
    FWSTATUS RedirectOutboundConnect(IRequest*) override { return Called(); }
    FWSTATUS Called() {
      ++calls;
      return 0;
    }
    int calls = 0;
  };
  EngineHarness h;
  ASSERT_EQ(h.factory->RegisterPointProduct(&h.control, kProductClass, kProduct), 0);
  Refusing refusing;
  IStreamInspectSink* sink = nullptr;
  EXPECT_EQ(h.control->RegisterUserModePlugin(kPlugin, &refusing, IID_IStreamInspectSink, &sink), FWSTATUS_FAILURE);
  EXPECT_EQ(sink, nullptr);
  EXPECT_EQ(h.control->UnregisterById(kPlugin), FWSTATUS_NOT_FOUND);
  h.sim.Close(h.Browse());
  EXPECT_EQ(refusing.calls, 0);
}

class CountingSource final : public IConnectionSource {
 public:
  bool Start(IFlowEvents* events) override {
    m_events = events;
    ++starts;
    return true;
  }
  void Stop() override { ++stops; }
  IFlowEvents* m_events = nullptr;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

TEST(Lifecycle, SourcesRunWhileAPointProductIsRegistered) {
  EngineHarness h;
  auto owned = std::make_unique<CountingSource>();
  CountingSource* source = owned.get();
  h.engine.AddSource(std::move(owned));
  EXPECT_EQ(source->starts, 0);
  h.Start();
  EXPECT_EQ(source->starts, 1);
  EXPECT_EQ(source->m_events, &h.engine.flows());
  IPyrolithControl* second = nullptr;
  ASSERT_EQ(h.factory->RegisterPointProduct(&second, kProductClass, testing::RuleId(50)), 0);
  EXPECT_EQ(source->starts, 1);
  h.Stop();
  EXPECT_EQ(source->stops, 0);
  ASSERT_EQ(second->UnregisterById(testing::RuleId(50)), 0);
  EXPECT_EQ(source->stops, 1);
  second->Release();
  h.Start();
  EXPECT_EQ(source->starts, 2);
}

class FailingSource final : public IConnectionSource {
 public:
  bool Start(IFlowEvents*) override {
    ++starts;
    return false;
  }
  void Stop() override {}
  std::atomic<int> starts{0};
};

// A second engine on the machine cannot catch the connections the first one
// holds; a point product of it that believed itself registered would filter
// nobody.
TEST(Lifecycle, AFailClosedEngineRefusesAPointProductWhileASourceCannotRun) {
  EngineHarness h(std::chrono::seconds(30), /*failClosed=*/true);
  auto owned = std::make_unique<FailingSource>();
  FailingSource* source = owned.get();
  h.engine.AddSource(std::move(owned));
  IPyrolithControl* control = nullptr;
  EXPECT_EQ(h.factory->RegisterPointProduct(&control, kProductClass, kProduct), FWSTATUS_INVALID_STATE);
  EXPECT_EQ(control, nullptr);
  EXPECT_EQ(source->starts, 1);
  EXPECT_EQ(h.Journal("register-point-product id=" + FormatGuidUtf8(kProduct)).size(), 1u);
  EXPECT_NE(h.Journal("register-point-product")[0].find("status=" + std::to_string(FWSTATUS_INVALID_STATE)),
            std::string::npos);
  // Nothing of it is left: a later try is a new registration.
  EXPECT_EQ(h.factory->RegisterPointProduct(&control, kProductClass, kProduct), FWSTATUS_INVALID_STATE);
  EXPECT_EQ(source->starts, 2);
}

}  // namespace
}  // namespace platform::nrvfire
