// The session manager following logons: the service's session-change
// notices, the platform's session watch feeding them, and the filters it
// makes talking to the users' own client programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/service/session/session_manager.h"
#include "core/service/session/testing/session_test_support.h"
#include "platform/launch/desktop_launch.h"
#include "platform/session/logon_session_watch.h"
#include "tests/fakeclient/fake_client.h"

namespace core::service {
namespace {

using testing::kAlice;
using testing::kBob;

class SessionLogonsTest : public testing::SessionTest {};

TEST_F(SessionLogonsTest, ALogonAddsTheNewUsersAndALogoffOnlyMarksTheUserLoggedOff) {
  AddLogin(10, 2, kAlice);
  AddLogin(20, 5, kBob);
  AddLogin(30, 7, kAlice);  // alice again, later
  PutRecords({{"alice-x", "tty2", 10}});
  StartLog();
  CSessionManager manager(m_filters.Factory());
  manager.EnumerateLogonSessions();
  CFilter* alice = manager.FindFilter(L"S-1-22-1-41001");
  ASSERT_NE(alice, nullptr);
  EXPECT_TRUE(manager.FindUserFilter(L"S-1-22-1-41001").loggedOn);
  EXPECT_TRUE(manager.IsUnknownUser(L"S-1-22-1-41002"));

  // bob logs on: everyone is listed again, alice is skipped.
  PutRecords({{"alice-x", "tty2", 10}, {"bob-x", ":0", 20}});
  manager.OnSessionChange(5, true);
  EXPECT_NE(manager.FindFilter(L"S-1-22-1-41002"), nullptr);
  EXPECT_EQ(manager.FindFilter(L"S-1-22-1-41001"), alice);
  EXPECT_EQ(m_filters.Made(L"S-1-22-1-41001"), 1);
  EXPECT_EQ(LogCount("Windows Session Changing. SessionID=5 Logging ON"), 1u);
  EXPECT_EQ(LogCount("Not creating Windows session again. Session ID=2"), 1u);

  // alice logs off: her filter keeps running, with its client, but she is
  // logged off; bob is not.
  PutRecords({{"bob-x", ":0", 20}});
  manager.OnSessionChange(2, false);
  EXPECT_EQ(manager.FindFilter(L"S-1-22-1-41001"), alice);
  EXPECT_EQ(manager.SessionCount(), 2u);
  EXPECT_FALSE(manager.FindUserFilter(L"S-1-22-1-41001").loggedOn);
  EXPECT_TRUE(manager.FindUserFilter(L"S-1-22-1-41002").loggedOn);
  EXPECT_EQ(manager.MembersWithoutLogon(), std::vector<std::wstring>{L"S-1-22-1-41001"});
  EXPECT_EQ(LogCount("Windows Session Changing. SessionID=2 Logging OFF"), 1u);
  EXPECT_EQ(LogCount("No logon session left. Session ID=2"), 1u);
  EXPECT_EQ(LogCount("CSessionManager::CreateSession"), 3u);  // none for the logoff

  // Her next logon, in another session, finds her filter and logs her on.
  PutRecords({{"bob-x", ":0", 20}, {"alice-x", "tty3", 30}});
  manager.OnSessionChange(7, true);
  EXPECT_EQ(manager.FindUserFilter(L"S-1-22-1-41001").filter, alice);
  EXPECT_TRUE(manager.FindUserFilter(L"S-1-22-1-41001").loggedOn);
  EXPECT_EQ(m_filters.Made(L"S-1-22-1-41001"), 1);
  EXPECT_TRUE(manager.MembersWithoutLogon().empty());
}

// A connection can come before the session watch has brought its user's
// logon: the inspector has the logons read again, which makes her session
// as the logon would, but not once for every connection.
TEST_F(SessionLogonsTest, LogonsReadAgainOnRequestAtMostOnceAnInterval) {
  AddLogin(10, 2, kAlice);
  AddLogin(20, 5, kBob);
  PutRecords({{"alice-x", "tty2", 10}});
  CSessionManager manager(m_filters.Factory());
  manager.EnumerateLogonSessions();
  PutRecords({{"alice-x", "tty2", 10}, {"bob-x", ":0", 20}});
  ASSERT_TRUE(manager.RefreshLogons());
  const CSessionManager::UserFilter bob = manager.FindUserFilter(L"S-1-22-1-41002");
  EXPECT_NE(bob.filter, nullptr);
  EXPECT_TRUE(bob.loggedOn);
  EXPECT_EQ(m_filters.Made(L"S-1-22-1-41001"), 1);
  // A second call at once reads nothing.
  EXPECT_FALSE(manager.RefreshLogons());
}

TEST_F(SessionLogonsTest, TheSessionWatchBringsLogonsToTheManager) {
  AddLogin(10, 2, kAlice);
  AddLogin(20, 5, kBob);
  PutRecords({{"alice-x", "tty2", 10}});
  CSessionManager manager(m_filters.Factory());

  std::mutex lock;
  std::condition_variable handled;
  std::vector<std::pair<DWORD, DWORD>> notices;  // event type, session number
  platform::session::LogonSessionWatch watch;
  // As the service connects it: its session-change handler passes each
  // notice on.
  ASSERT_TRUE(watch.Start([&](const platform::session::LogonSessionChange& change) {
    manager.OnSessionChange(change.session.number, change.eventType == WTS_SESSION_LOGON);
    std::lock_guard guard(lock);
    notices.emplace_back(change.eventType, change.session.number);
    handled.notify_all();
  }));
  manager.EnumerateLogonSessions();
  auto waitFor = [&](std::size_t count) {
    std::unique_lock guard(lock);
    handled.wait_for(guard, std::chrono::seconds(20), [&] { return notices.size() >= count; });
    return notices;
  };

  PutRecords({{"alice-x", "tty2", 10}, {"bob-x", ":0", 20}});
  auto seen = waitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(WTS_SESSION_LOGON, DWORD{5}));
  EXPECT_NE(manager.FindFilter(L"S-1-22-1-41002"), nullptr);

  CFilter* alice = manager.FindFilter(L"S-1-22-1-41001");
  PutRecords({{"bob-x", ":0", 20}});
  seen = waitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::make_pair(WTS_SESSION_LOGOFF, DWORD{2}));
  EXPECT_EQ(manager.FindFilter(L"S-1-22-1-41001"), alice);
  watch.Stop();
}

TEST_F(SessionLogonsTest, AUsersFilterAsksOnThatUsersListenerPipe) {
  // Root may serve any user's pipe; another test runner serves its own.
  const std::uint32_t uid = ::geteuid() == 0 || platform::session::IsServiceAccountUid(::geteuid())
                                ? kAlice
                                : static_cast<std::uint32_t>(::geteuid());
  if (::geteuid() != 0 && uid == kAlice) GTEST_SKIP() << "needs root or a person's account";
  AddLogin(10, 2, uid);
  PutRecords({{"user-x", "tty2", 10}});
  platform::launch::SetSpawnerForTesting(
      [](const platform::launch::SpawnRequest&, std::int32_t*) { return platform::launch::LaunchResult::Ok; });

  testkit::FakeClient client(uid);
  client.AnswerExact(L"PX:getclientstate", L"65540");
  ASSERT_EQ(client.Start(), platform::pipe::PipeResult::Ok);
  {
    // The service's own filters: CFilter on the user's listener pipe.
    CSessionManager manager;
    manager.EnumerateLogonSessions();
    CFilter* filter = manager.FindFilter(UserSidOfUid(uid));
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->Client().GetClientState(), ClientState_LoggedIn);
    ASSERT_EQ(client.QuestionCount(), 1u);
    EXPECT_EQ(client.Questions()[0].body, L"PX:getclientstate");
    manager.DestroyAllSessions();
  }
  client.Stop();
  platform::launch::SetSpawnerForTesting({});
}

}  // namespace
}  // namespace core::service
