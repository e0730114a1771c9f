#include "client/requests/core_binding.h"
#include "client/requests/filter_notices.h"
#include "client/requests/testing/neutral_handlers.h"
#include "client/requests/testing/recording_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace client::requests {
namespace {

using testing::LoaderOf;
using testing::RecordingCtrl;

// Answers every URL check "N allowx" with the URL as extra text.
class UrlEchoHandlers : public client::requests::testing::NeutralHandlers {
 public:
  int CheckSite(const std::wstring& url, std::wstring& extra) override {
    extra = L"&u=" + url;
    return 0;
  }
};

TEST(CoreBindingTest, StartRegistersInOrderAndStopsAtTheFirstRefusal) {
  const struct {
    const char* failAt;
    HRESULT loadResult;
    bool started;
    std::vector<std::string> calls;
    std::wstring error;
  } cases[] = {
      {"", 0, true,
       {"RegisterAsContentFilter", "RegisterAsAccessProtection", "AddContentListener", "RegisterServiceListener 180000"},
       L""},
      {"", 2, false, {}, L"Error from BKWCoreRegisterParentalCtrlClient (00000002)"},
      {"RegisterAsContentFilter", 0, false, {"RegisterAsContentFilter"}, L"Error from RegisterAsContentFilter (80000001)."},
      {"RegisterAsAccessProtection", 0, false, {"RegisterAsContentFilter", "RegisterAsAccessProtection"},
       L"Error from RegisterAsAccessProtection (80000001)."},
      {"AddContentListener", 0, false,
       {"RegisterAsContentFilter", "RegisterAsAccessProtection", "AddContentListener"},
       L"Error from AddContentListener (80000001)."},
      // The monitor's result is not looked at.
      {"RegisterServiceListener 180000", 0, true,
       {"RegisterAsContentFilter", "RegisterAsAccessProtection", "AddContentListener", "RegisterServiceListener 180000"},
       L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failAt);
    UrlEchoHandlers handlers;
    RecordingCtrl ctrl;
    ctrl.failAt = c.failAt;
    std::vector<std::string> asked;
    ParentalCtrlClientBinding binding(handlers, LoaderOf(ctrl, asked, c.loadResult));
    EXPECT_EQ(binding.Start(), c.started);
    EXPECT_EQ(ctrl.Calls(), c.calls);
    EXPECT_EQ(binding.LastError(), c.error);
  }
}

TEST(CoreBindingTest, OrdersReachTheCoreOnlyWhileBound) {
  UrlEchoHandlers handlers;
  RecordingCtrl ctrl;
  std::vector<std::string> asked;
  ParentalCtrlClientBinding binding(handlers, LoaderOf(ctrl, asked));
  binding.RefreshUserData();  // not started: nothing
  EXPECT_EQ(binding.GetRegistryHandler(), nullptr);
  ASSERT_TRUE(binding.Start());
  ctrl.Clear();
  binding.RefreshUserData();
  binding.KillConnections();
  binding.UpdateClientState(65540);
  binding.BlockConnectionsByProcessId(77);
  binding.StopAccessProtection();
  binding.StartAccessProtection();
  EXPECT_NE(binding.GetRegistryHandler(), nullptr);
  EXPECT_NE(binding.GetRegistryHandler(), nullptr);  // asked once, kept
  binding.Stop();
  binding.Stop();  // harmless
  binding.RefreshUserData();
  EXPECT_EQ(ctrl.Calls(), (std::vector<std::string>{"RefreshUserData", "KillConnections", "UpdateClientState 65540",
                                                  "Block 77", "StopAccessProtection", "StartAccessProtection",
                                                  "GetRegistryHandler", "RemoveContentListener",
                                                  "UnregisterAsContentFilter"}));
  EXPECT_EQ(asked, (std::vector<std::string>{NrvBKWCore::kCreateName, NrvBKWCore::kDestroyName}));
  EXPECT_EQ(binding.GetRegistryHandler(), nullptr);
}

TEST(CoreBindingTest, ContentListenerAnswersTheCoresQuestionsWhenTheyFit) {
  UrlEchoHandlers handlers;
  CContentListener listener(handlers);
  const std::wstring framed = L"N allowx&u=http://a/#!5~~!";
  const struct {
    const char* name;
    const wchar_t* request;
    DWORD size;
    HRESULT result;
    std::wstring answer;  // "~" when untouched
  } cases[] = {
      {"answered reply first", L"5!http://a/~~!", 256, 0, framed},
      {"text after the end mark is ignored", L"5!http://a/~~!junk", 256, 0, framed},
      {"no end mark is refused", L"5!http://a/", 256, NrvBKWCore::kResultFail, L"~"},
      {"an answer that just fits with its terminator", L"5!http://a/~~!", static_cast<DWORD>(framed.size() + 1), 0, framed},
      {"an answer one unit too long is refused", L"5!http://a/~~!", static_cast<DWORD>(framed.size()),
       NrvBKWCore::kResultFail, L"~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<wchar_t> buffer(c.size + 8, L'~');
    buffer[1] = L'\0';
    EXPECT_EQ(listener.InspectInbound(c.request, buffer.data(), c.size), c.result);
    EXPECT_EQ(std::wstring(buffer.data()), c.answer);
  }
}

TEST(CoreBindingTest, ServiceListenerActsOnlyForTheCoreServicesExactName) {
  CServiceListener listener;
  for (const wchar_t* name : {L"NrvBkwCore", L"nrvbkwcore ", L"refreshd", L""}) {
    EXPECT_FALSE(listener.QMXServiceNotRunning(name));
    EXPECT_EQ(listener.ServiceNotRunning(name), kResultWrongService);
  }
}

}  // namespace
}  // namespace client::requests

namespace client::requests {
namespace {

TEST(FilterNoticesTest, EachNoticeGoesToTheSocketFiltersOrToTheCoreNeverBoth) {
  const struct {
    const char* name;
    void (*notice)(ParentalCtrlClientBinding*, bool);
    bool socketFilterMode;
    std::vector<std::string> coreCalls;
    std::vector<unsigned> broadcasts;
  } cases[] = {
      {"refresh, core mode", NotifyUserDataChanged, false, {"RefreshUserData"}, {}},
      {"refresh, socket-filter mode", NotifyUserDataChanged, true, {}, {kSocketFilterRefreshUserData}},
      {"cut, core mode", NotifyCutConnections, false, {"KillConnections"}, {}},
      {"cut, socket-filter mode", NotifyCutConnections, true, {}, {kSocketFilterCutConnections}},
      {"protection back on, core mode", RestartAccessProtection, false, {"StartAccessProtection"}, {}},
      {"protection back on, socket-filter mode: the core is not touched", RestartAccessProtection, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned> broadcasts;
    SetSocketFilterReceiver([&](unsigned message) { broadcasts.push_back(message); });
    UrlEchoHandlers handlers;
    RecordingCtrl ctrl;
    std::vector<std::string> asked;
    ParentalCtrlClientBinding binding(handlers, LoaderOf(ctrl, asked));
    ASSERT_TRUE(binding.Start());
    ctrl.Clear();
    c.notice(&binding, c.socketFilterMode);
    c.notice(nullptr, c.socketFilterMode);  // without a binding only the broadcast can go
    EXPECT_EQ(ctrl.Calls(), c.coreCalls);
    std::vector<unsigned> expected = c.broadcasts;
    expected.insert(expected.end(), c.broadcasts.begin(), c.broadcasts.end());
    EXPECT_EQ(broadcasts, expected);
    binding.Stop();
  }
  SetSocketFilterReceiver({});
}

}  // namespace
}  // namespace client::requests
