#include "client/shell/ui_request_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/shell/main_window.h"
#include "client/shell/ui_request.h"
#include "client/shell/testing/ui_test_support.h"
#include "common/log/debug_log_file.h"
#include "platform/sync/event.h"
#include "platform/thread/system_thread.h"
#include "platform/thread/tick_count.h"
#include "tests/testkit/wait_until.h"

namespace {

using shelltest::RecordingServices;
using shelltest::UiThread;

std::atomic<int> g_deletedRequests{0};

// A plain request that notes its deletion.
class CountedRequest : public CUIRequest {
 public:
  explicit CountedRequest(int type) : CUIRequest(type) {}
  ~CountedRequest() override { ++g_deletedRequests; }
};

class UIRequestManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_deletedRequests = 0;
    m_manager.SetUIServices(&m_services);
  }

  RecordingServices m_services;
  UIRequestManager m_manager;
};

TEST_F(UIRequestManagerTest, PostIsRefusedUntilStartAndAfterStop) {
  CountedRequest request(2);
  EXPECT_FALSE(m_manager.Post(&request)) << "before Start";
  ASSERT_TRUE(m_manager.Start());
  EXPECT_TRUE(m_manager.Start()) << "a second Start is harmless";
  EXPECT_FALSE(m_manager.Post(nullptr));
  m_manager.Stop();
  EXPECT_FALSE(m_manager.Post(&request)) << "after Stop";
  EXPECT_EQ(g_deletedRequests, 0) << "a refused request stays the caller's";

  // The queue can be started again after a stop.
  UiThread ui(m_manager);
  ASSERT_TRUE(m_manager.Start());
  EXPECT_TRUE(m_manager.Post(new CountedRequest(2)));
  EXPECT_TRUE(testkit::WaitUntil([] { return g_deletedRequests == 1; }));
  m_manager.Stop();
}

TEST_F(UIRequestManagerTest, StartFailsWithoutWaitingWhenNoThreadCanBeMade) {
  platform::ScopedThreadCreationFailure noThreads;
  EXPECT_FALSE(m_manager.Start());
  CountedRequest request(2);
  EXPECT_FALSE(m_manager.Post(&request));
}

TEST_F(UIRequestManagerTest, BurstRunsInPostingOrderOnTheUserInterfaceThread) {
  UiThread ui(m_manager);
  ASSERT_TRUE(m_manager.Start());
  std::thread poster([&] {
    for (int type : {UIRequestType_ShowMainWindow, UIRequestType_ShowLogViewer, UIRequestType_HideAllWindows})
      EXPECT_TRUE(m_manager.Post(new CountedRequest(type)));
  });
  poster.join();
  ASSERT_TRUE(testkit::WaitUntil([] { return g_deletedRequests == 3; }));
  m_manager.Stop();

  const auto calls = m_services.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(m_services.Names(), (std::vector<std::wstring>{L"ShowMainWindow", L"ShowLogViewer", L"HideAllWindows"}));
  for (const auto& c : calls) EXPECT_EQ(c.thread, ui.id());
}

TEST_F(UIRequestManagerTest, RequestsWaitForTheMainWindowAndThenRunInOrder) {
  UiThread ui(m_manager, /*withWindow=*/false);
  ASSERT_TRUE(m_manager.Start());
  ASSERT_TRUE(m_manager.Post(new CountedRequest(UIRequestType_ShowUpgrade)));
  ASSERT_TRUE(m_manager.Post(new CountedRequest(UIRequestType_ShowTipOfTheDay)));
  // Nothing can run them yet; they wait in the user-interface thread's list.
  platform::Sleep(20);
  EXPECT_TRUE(m_services.Calls().empty());

  ui.CreateMainWindow();
  ASSERT_TRUE(m_manager.Post(new CountedRequest(UIRequestType_ShowBlockSite)));
  ASSERT_TRUE(testkit::WaitUntil([] { return g_deletedRequests == 3; }));
  m_manager.Stop();
  EXPECT_EQ(m_services.Names(), (std::vector<std::wstring>{L"ShowUpgrade", L"ShowTipOfTheDay", L"ShowBlockSite"}));
}

TEST_F(UIRequestManagerTest, StopDeletesWaitingRequestsWithoutRunningThem) {
  ASSERT_EQ(GetMainWindowHandle(), nullptr);
  ASSERT_TRUE(m_manager.Start());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m_manager.Post(new CountedRequest(UIRequestType_ShowMainWindow)));
  m_manager.Stop();
  EXPECT_EQ(g_deletedRequests, 3);
  EXPECT_TRUE(m_services.Calls().empty());
}

std::string ReadDebugLog() {
  std::ifstream in(common::log::DebugLogFile::DefaultPath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(UIRequestManagerTest, EachKindAndTypeRunsItsOperation) {
  struct Case {
    std::function<CUIRequest*()> make;
    std::vector<std::wstring> expected;
  };
  const Case cases[] = {
      {[] { return new CUIRequest(UIRequestType_ShowAdmin); }, {L"ShowAdmin"}},
      {[] { return new CUIRequest(UIRequestType_ShowAdminAutoLogin); }, {L"ShowAdmin(auto)"}},
      {[] { return new CUIRequest(UIRequestType_ShowNoFilterAccess); }, {L"ShowNoFilterAccess"}},
      {[] { return new CUIRequest(UIRequestType_ShowPublicAccessLogin); }, {L"ShowPublicAccessLogin"}},
      {[] { return new CUIRequest(UIRequestType_PickProgramToBlock); }, {L"PickProgramToBlock"}},
      {[] { return new CUIRequest(UIRequestType_ShowBrokenLSP); }, {L"ShowBrokenLSP"}},
      {[] { return new CUIRequest(UIRequestType_ShowTimeExtend); }, {L"ShowTimeExtend"}},
      {[] { return new CUIRequest(UIRequestType_ShowBlockKeyword); }, {L"ShowBlockKeyword"}},
      {[] { return new CUIRequest(UIRequestType_ShowRoamingDisabled); }, {L"ShowRoamingDisabled"}},
      {[] { return new CUIRequest(UIRequestType_ShowITunesNotice); }, {L"ShowITunesNotice"}},
      {[] { return new CUIRequest(UIRequestType_ShowAutoUpdateProgress); }, {L"ShowAutoUpdateProgress"}},
      {[] { return new CUIRequest(16); }, {}},
      {[] { return new CUIRequest(18); }, {}},
      {[] { return new CUIRequest(-1); }, {}},
      {[] { return new CUIRequestInt(0, FilterState_Filtering); }, {L"ShowFilterState(2)"}},
      {[] { return new CUIRequestInt(1, FilterState_Filtering); }, {}},
      {[] { return new CUIRequestFlagged(0, true); }, {L"ShowLoginDialog(true)"}},
      {[] { return new CUIRequestFlagged(1, false); }, {L"SetAutoLoginDone(false)"}},
      {[] { return new CUIRequestFlagged(2, true); }, {}},
      {[] { return new CUIRequestNote(0, L"Kinshield", L"Filter on", 1, 5000); },
       {L"ShowTrayBalloon(Kinshield,Filter on,5000,1)"}},
      {[] { return new CUIRequestURLEOL(0, L"http://example.test/eol"); }, {L"ShowEOLNotification(http://example.test/eol)"}},
      {[] { return new CUIRequestCallback(0, nullptr); }, {}},
  };
  int i = 0;
  for (const Case& c : cases) {
    RecordingServices services;
    m_manager.SetUIServices(&services);
    std::unique_ptr<CUIRequest> request(c.make());
    m_manager.HandleMainThreadRequest(request.get());
    EXPECT_EQ(services.Names(), c.expected) << "case " << i;
    ++i;
  }
  m_manager.SetUIServices(&m_services);
}

TEST_F(UIRequestManagerTest, AdminRequestsAreNotedInTheDebugLog) {
  std::filesystem::create_directories(common::log::DebugLogFile::DefaultPath().parent_path());
  const size_t before = ReadDebugLog().size();
  CUIRequest admin(UIRequestType_ShowAdmin);
  CUIRequest window(UIRequestType_ShowMainWindow);
  m_manager.HandleMainThreadRequest(&admin);
  m_manager.HandleMainThreadRequest(&window);
  const std::string added = ReadDebugLog().substr(before);
  EXPECT_NE(added.find("Status: Inside HandleMainThreadRequest admin"), std::string::npos) << added;
  EXPECT_EQ(added.find("Inside HandleMainThreadRequest admin"), added.rfind("Inside HandleMainThreadRequest admin"));
}

TEST_F(UIRequestManagerTest, NoteTextShownAsBalloonOncePerMinute) {
  UiThread ui(m_manager);
  ASSERT_TRUE(m_manager.Start());
  for (const wchar_t* text : {L"Time is up", L"Time is up", L"Site blocked"})
    ASSERT_TRUE(m_manager.Post(new CUIRequestNote(0, L"Kinshield", text, 2, 8000)));
  ASSERT_TRUE(m_manager.Post(new CountedRequest(UIRequestType_ShowMainWindow)));
  ASSERT_TRUE(testkit::WaitUntil([] { return g_deletedRequests == 1; }));
  m_manager.Stop();
  EXPECT_EQ(m_services.Names(), (std::vector<std::wstring>{L"ShowTrayBalloon(Kinshield,Time is up,8000,2)",
                                                          L"ShowTrayBalloon(Kinshield,Site blocked,8000,2)",
                                                          L"ShowMainWindow"}));
}

// Notes shown on the queue's own thread.
class RecordingToast : public UIToast {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::wstring> shown;
    std::vector<DWORD> threads;
    platform::Event* gate = nullptr;  // when set, each toast waits for it
    std::atomic<int> released{0};
  };
  explicit RecordingToast(Shared& shared) : m_shared(shared) {}
  ~RecordingToast() override { ++m_shared.released; }
  void DisplayToast(const std::wstring& title, const std::wstring& text) override {
    if (m_shared.gate != nullptr) m_shared.gate->Wait(INFINITE);
    std::lock_guard lock(m_shared.mutex);
    m_shared.shown.push_back(title + L"|" + text);
    m_shared.threads.push_back(platform::GetCurrentThreadId());
  }

 private:
  Shared& m_shared;
};

TEST(UIRequestManagerToastTest, NotesBecomeToastsOnTheQueueThreadAndNeverReachTheWindow) {
  g_deletedRequests = 0;
  RecordingToast::Shared shared;
  RecordingServices services;
  UIRequestManager manager(true, [&] { return std::make_unique<RecordingToast>(shared); });
  manager.SetUIServices(&services);
  UiThread ui(manager);
  ASSERT_TRUE(manager.Start());
  for (const wchar_t* text : {L"Time is up", L"Time is up", L"Site blocked"})
    ASSERT_TRUE(manager.Post(new CUIRequestNote(0, L"Kinshield", text, 2, 8000)));
  ASSERT_TRUE(manager.Post(new CountedRequest(UIRequestType_ShowMainWindow)));
  ASSERT_TRUE(testkit::WaitUntil([] { return g_deletedRequests == 1; }));
  manager.Stop();

  EXPECT_EQ(shared.shown, (std::vector<std::wstring>{L"Kinshield|Time is up", L"Kinshield|Site blocked"}));
  for (DWORD t : shared.threads) EXPECT_NE(t, ui.id());
  EXPECT_EQ(services.Names(), (std::vector<std::wstring>{L"ShowMainWindow"}));
  EXPECT_EQ(shared.released, 1) << "the toast object goes with the queue's thread";
}

TEST(UIRequestManagerToastTest, WithoutAToastObjectNotesAreDropped) {
  RecordingServices services;
  UIRequestManager manager(true, [] { return std::unique_ptr<UIToast>(); });
  manager.SetUIServices(&services);
  UiThread ui(manager);
  ASSERT_TRUE(manager.Start());
  g_deletedRequests = 0;
  ASSERT_TRUE(manager.Post(new CUIRequestNote(0, L"Kinshield", L"dropped", 0, 5000)));
  ASSERT_TRUE(manager.Post(new CountedRequest(UIRequestType_ShowMainWindow)));
  ASSERT_TRUE(testkit::WaitUntil([] { return g_deletedRequests == 1; }));
  manager.Stop();
  EXPECT_EQ(services.Names(), (std::vector<std::wstring>{L"ShowMainWindow"}));
}

TEST(UIRequestManagerToastTest, StopWhileTheQueueThreadIsBusyDiscardsWhatWaits) {
  // No main window: whether the requests are still in the queue or already
  // handed on when Stop comes, none of them may run, and each goes once.
  ASSERT_EQ(GetMainWindowHandle(), nullptr);
  g_deletedRequests = 0;
  platform::Event gate;
  RecordingToast::Shared shared;
  shared.gate = &gate;
  RecordingServices services;
  UIRequestManager manager(true, [&] { return std::make_unique<RecordingToast>(shared); });
  manager.SetUIServices(&services);
  ASSERT_TRUE(manager.Start());
  ASSERT_TRUE(manager.Post(new CUIRequestNote(0, L"Kinshield", L"slow", 0, 5000)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager.Post(new CountedRequest(UIRequestType_ShowMainWindow)));

  std::thread stopper([&] { manager.Stop(); });
  platform::Sleep(20);  // Stop has most likely asked by now; either order must end the same
  gate.Set();
  stopper.join();

  EXPECT_EQ(g_deletedRequests, 3);
  EXPECT_TRUE(services.Calls().empty());
  CountedRequest late(UIRequestType_ShowMainWindow);
  EXPECT_FALSE(manager.Post(&late));
}

}  // namespace
