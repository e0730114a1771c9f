#include "core/service/session/session_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/service/client/answer_wait.h"
#include "core/service/client/client_state.h"
#include "core/service/session/testing/session_test_support.h"

namespace core::service {
namespace {

using testing::kAlice;
using testing::kBob;
using testing::kCarol;
using testing::ScriptedFilters;

class SessionManagerTest : public testing::SessionTest {};

// ---- sessions and filters -------------------------------------------------------

TEST_F(SessionManagerTest, StartMakesASessionPerUserAndFiltersOnlyPeople) {
  AddLogin(10, 2, kAlice);
  AddLogin(11, 14, kAlice);  // alice again, in a second session
  AddLogin(20, 5, kBob);
  AddLogin(40, 9, 0);
  AddLogin(50, 11, 500);    // a daemon's account
  AddLogin(60, 12, 65534);  // nobody
  PutRecords({{"alice-x", "tty2", 10},
              {"bob-x", ":0", 20},
              {"root", "pts/0", 40},
              {"daemon-x", "pts/1", 50},
              {"nobody", "pts/2", 60},
              {"carol-x", "tty5", 77},  // her login has ended
              {"alice-x", "pts/3", 11}});
  StartLog();
  CSessionManager manager(m_filters.Factory());
  manager.EnumerateLogonSessions();

  struct Expected {
    std::wstring sid;
    bool session;
    bool filter;
    DWORD logonType;
    DWORD sessionId;
    std::wstring account;
  } const expected[] = {
      {L"S-1-22-1-41001", true, true, LogonType_Interactive, 2, Account("alice-x")},
      {L"S-1-22-1-41002", true, true, LogonType_Interactive, 5, Account("bob-x")},
      {L"S-1-5-18", true, false, LogonType_Service, 9, Account("root")},
      {L"S-1-22-1-500", true, false, LogonType_Service, 11, Account("daemon-x")},
      {L"S-1-22-1-65534", true, false, LogonType_Service, 12, Account("nobody")},
      {L"S-1-22-1-41003", false, false, 0, 0, L""},
  };
  EXPECT_EQ(manager.SessionCount(), 5u);
  for (const Expected& e : expected) {
    SCOPED_TRACE(platform::text::WideToUtf8(e.sid));
    CWindowsSession* session = manager.FindSession(e.sid);
    EXPECT_EQ(session != nullptr, e.session);
    EXPECT_EQ(manager.IsUnknownUser(e.sid), !e.session);
    CFilter* filter = manager.FindFilter(e.sid);
    EXPECT_EQ(filter != nullptr, e.filter);
    if (!session) continue;
    EXPECT_EQ(session->Filter(), filter);
    EXPECT_EQ(session->UserSid(), e.sid);
    EXPECT_EQ(session->LogonType(), e.logonType);
    EXPECT_EQ(session->SessionId(), e.sessionId);
    EXPECT_EQ(session->AccountName(), e.account);
    EXPECT_EQ(session->Description(), L"Session ID=" + std::to_wstring(e.sessionId) + L", WinUserName=" + e.account);
    if (filter) {
      EXPECT_EQ(filter->UserSid(), e.sid);
      EXPECT_EQ(m_filters.Made(e.sid), 1);
    }
  }

  const std::string alice = platform::text::WideToUtf8(Account("alice-x"));
  EXPECT_EQ(LogCount("CSessionManager::CreateSession - Username=" + alice + ", SessionID=2, UserSID=S-1-22-1-41001"),
            1u);
  EXPECT_EQ(LogCount("Creating Interactive Session. Session ID=2, WinUserName=" + alice), 1u);
  EXPECT_EQ(LogCount("Not creating Windows session again. Session ID=2, WinUserName=" + alice), 1u);
  EXPECT_EQ(LogCount("Creating System Session. Session ID=9"), 1u);
}

TEST_F(SessionManagerTest, FailedFilterMakesNoSession) {
  CSessionManager manager(m_filters.Factory());
  for (auto mode : {ScriptedFilters::Mode::ReturnNull, ScriptedFilters::Mode::Throw}) {
    m_filters.SetMode(mode);
    EXPECT_EQ(manager.CreateWindowsSession(L"pc\\alice", L"S-1-22-1-41001", 3, LogonType_Interactive), nullptr);
    EXPECT_TRUE(manager.IsUnknownUser(L"S-1-22-1-41001"));
  }
  // The next meeting tries again.
  m_filters.SetMode(ScriptedFilters::Mode::Make);
  ASSERT_NE(manager.CreateWindowsSession(L"pc\\alice", L"S-1-22-1-41001", 3, LogonType_Interactive), nullptr);
  EXPECT_NE(manager.FindFilter(L"S-1-22-1-41001"), nullptr);
}

// What the stream inspector does with the user of a connection it meets.
enum class Verdict { Filter, Allow, Block };

Verdict InspectorMeets(CSessionManager& manager, const std::wstring& sid) {
  if (manager.FindFilter(sid) != nullptr) return Verdict::Filter;
  if (!manager.IsUnknownUser(sid)) return Verdict::Allow;
  std::wstring account;
  if (!LookupAccountNameFromSid(sid, account)) return Verdict::Block;
  manager.CreateWindowsSession(account, sid, 0, LogonType_Interactive);
  return manager.FindFilter(sid) != nullptr ? Verdict::Filter : Verdict::Allow;
}

TEST_F(SessionManagerTest, OnDemandSessionsForTheInspector) {
  CSessionManager manager(m_filters.Factory());
  struct Case {
    const wchar_t* sid;
    Verdict verdict;
    bool sessionAfter;
  } const cases[] = {
      {L"S-1-5-18", Verdict::Allow, true},         // root: a session, never a filter
      {L"S-1-22-1-65534", Verdict::Allow, true},   // nobody: likewise
      {L"S-1-22-1-3999999999", Verdict::Block, false},  // no such account
      {L"S-1-22-1-0", Verdict::Block, false},
      {L"S-1-5-5-0-3", Verdict::Block, false},
      {L"", Verdict::Block, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.sid));
    EXPECT_EQ(InspectorMeets(manager, c.sid), c.verdict);
    EXPECT_EQ(manager.IsUnknownUser(c.sid), !c.sessionAfter);
    EXPECT_EQ(manager.FindFilter(c.sid), nullptr);
  }
  EXPECT_EQ(manager.FindSession(L"S-1-5-18")->LogonType(), LogonType_Service);

  // A person the inspector meets first (their account is resolved by the
  // inspector, so it is made here directly).
  CWindowsSession* carol = manager.CreateWindowsSession(L"pc\\carol", L"S-1-22-1-41003", 7, LogonType_Interactive);
  ASSERT_NE(carol, nullptr);
  CFilter* filter = manager.FindFilter(L"S-1-22-1-41003");
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(carol->Filter(), filter);
  EXPECT_EQ(InspectorMeets(manager, L"S-1-22-1-41003"), Verdict::Filter);
  // Meeting the user again changes nothing.
  EXPECT_EQ(manager.CreateWindowsSession(L"pc\\other", L"S-1-22-1-41003", 8, LogonType_Interactive), carol);
  EXPECT_EQ(manager.FindFilter(L"S-1-22-1-41003"), filter);
  EXPECT_EQ(carol->AccountName(), L"pc\\carol");
  EXPECT_EQ(m_filters.Made(L"S-1-22-1-41003"), 1);
  // Text that is no SID is a key like any other, and never filtered.
  EXPECT_NE(manager.CreateWindowsSession(L"", L"", 0, LogonType_Interactive), nullptr);
  EXPECT_FALSE(manager.IsUnknownUser(L""));
  EXPECT_EQ(manager.FindFilter(L""), nullptr);
}

TEST_F(SessionManagerTest, AnInteractiveLogonFiltersAPersonFirstSeenInTheBackground) {
  CSessionManager manager(m_filters.Factory());
  const std::wstring sid = L"S-1-22-1-41001";
  CWindowsSession* session = manager.CreateWindowsSession(L"pc\\alice", sid, 3, LogonType_Service);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(manager.FindFilter(sid), nullptr);

  EXPECT_EQ(manager.CreateWindowsSession(L"pc\\alice", sid, 4, LogonType_Interactive), session);
  CFilter* filter = manager.FindFilter(sid);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(session->Filter(), filter);
  EXPECT_EQ(session->LogonType(), LogonType_Interactive);
  EXPECT_EQ(session->SessionId(), 3u);  // the first session's data stays

  // A later background logon takes nothing away.
  EXPECT_EQ(manager.CreateWindowsSession(L"pc\\alice", sid, 5, LogonType_Service), session);
  EXPECT_EQ(manager.FindFilter(sid), filter);
  EXPECT_EQ(m_filters.Made(sid), 1);

  // Root stays unfiltered whatever logon it comes with.
  manager.CreateWindowsSession(L"pc\\root", L"S-1-5-18", 0, LogonType_Service);
  manager.CreateWindowsSession(L"pc\\root", L"S-1-5-18", 0, LogonType_Interactive);
  EXPECT_EQ(manager.FindFilter(L"S-1-5-18"), nullptr);
}

// ---- logged on or not -------------------------------------------------------------

// Who is refused for want of a logon session: household members (root's
// record names them, made at their first interactive logon) who have none,
// unless their client said filtering is off (the parent's choice, kept in
// the record); accounts that never logged on keep what they had, whatever
// lies in the data folder, and so do root and the system's accounts
// whatever is recorded for them.
TEST_F(SessionManagerTest, OnlyMembersWithoutALogonAreRefused) {
  namespace fs = std::filesystem;
  // Recorded by an earlier run of the core: a member, the parent's own
  // account, and that parent who has logged on again since.
  RecordMembership(UserSidOfUid(41004), Membership::kMember);
  RecordMembership(UserSidOfUid(41006), Membership::kMember);
  RecordMembership(UserSidOfUid(41009), Membership::kUnfiltered);
  RecordMembership(UserSidOfUid(41011), Membership::kUnfiltered);
  RecordMembership(L"S-1-5-18", Membership::kMember);
  RecordMembership(UserSidOfUid(500), Membership::kMember);
  CSessionManager manager(m_filters.Factory());
  manager.CreateWindowsSession(L"pc\\alice", UserSidOfUid(41001), 1, LogonType_Interactive);
  manager.CreateWindowsSession(L"pc\\bob", UserSidOfUid(41002), 2, LogonType_Interactive);
  manager.CreateWindowsSession(L"pc\\fay", UserSidOfUid(41006), 6, LogonType_Service);
  manager.CreateWindowsSession(L"pc\\gus", UserSidOfUid(41007), 7, LogonType_Service);
  manager.CreateWindowsSession(L"pc\\joy", UserSidOfUid(41010), 10, LogonType_Interactive);
  manager.CreateWindowsSession(L"pc\\ken", UserSidOfUid(41011), 11, LogonType_Interactive);
  RecordMembership(UserSidOfUid(41010), Membership::kNone);
  manager.OnSessionChange(1, false);  // nobody is listed any more
  ASSERT_TRUE(manager.UpdateClientState(UserSidOfUid(41002), ClientState_Disabled));
  manager.CreateWindowsSession(L"pc\\carol", UserSidOfUid(41003), 3, LogonType_Interactive);
  // Folders of the data folder make nobody a member.
  fs::create_directories(platform::folders::MemberFolder(41008));

  struct Case {
    const char* what;
    std::uint32_t uid;
    bool loggedOn;
    bool refused;
  } const cases[] = {
      {"a member who logged off", 41001, false, true},
      {"a member whose client said filtering is off", 41002, false, false},
      {"a member logged on", 41003, true, false},
      {"a member the core has not met since it started", 41004, false, true},
      {"an account that never logged on", 41005, false, false},
      {"a member with a background logon only", 41006, false, true},
      {"an account with a background logon only", 41007, false, false},
      {"an account with a folder in the data folder but no record", 41008, false, false},
      {"the parent's own account, not met since the start", 41009, false, false},
      {"a member logged on here whose record could not be kept", 41010, false, true},
      {"the parent's own account, logged on and off since", 41011, false, false},
      {"root, even recorded", 0, false, false},
      {"a daemon's account, even recorded", 500, false, false},
  };
  for (const Case& c : cases) {
    const std::wstring sid = UserSidOfUid(c.uid);
    const CSessionManager::UserFilter user = manager.FindUserFilter(sid);
    EXPECT_EQ(user.loggedOn, c.loggedOn) << c.what;
    EXPECT_EQ(manager.RefusesWithoutLogon(sid, user), c.refused) << c.what;
  }
  EXPECT_EQ(manager.MembersWithoutLogon(), (std::vector<std::wstring>{UserSidOfUid(41001), UserSidOfUid(41010)}));
  // What the logons recorded, and what they left as it was.
  EXPECT_EQ(ReadMembership(UserSidOfUid(41001)), Membership::kMember);
  EXPECT_EQ(ReadMembership(UserSidOfUid(41003)), Membership::kMember);
  EXPECT_EQ(ReadMembership(UserSidOfUid(41007)), Membership::kNone);
  EXPECT_EQ(ReadMembership(UserSidOfUid(41011)), Membership::kUnfiltered);
}

// ---- settings for every filter --------------------------------------------------

TEST_F(SessionManagerTest, StoredSettingsReachFiltersMadeLater) {
  CSessionManager manager(m_filters.Factory());
  manager.SetRedirectUrl(L"http://denied.example/page.php");
  manager.SetLocale(L"fr-FR");
  manager.SetAffID(L"caf\u00e9\u4e2d");  // ANSI: é kept, the CJK letter cannot be
  manager.DisableFeatures(66);
  manager.SetClientPath(L"/opt/lost/client");  // not stored

  manager.CreateWindowsSession(L"pc\\alice", L"S-1-22-1-41001", 1, LogonType_Interactive);
  CFilter* alice = manager.FindFilter(L"S-1-22-1-41001");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->Answers().DeniedPageUrl(), "http://denied.example/page.php");
  EXPECT_EQ(alice->Answers().Locale(), "fr-FR");
  EXPECT_EQ(alice->Answers().AffID(), "caf\xE9?");
  EXPECT_EQ(alice->FeatureFlags(), 66u);
  EXPECT_EQ(m_filters.ClientOf(L"S-1-22-1-41001")->ClientPath(), L"");

  // Changes reach the filters there are at once.
  manager.CreateWindowsSession(L"pc\\bob", L"S-1-22-1-41002", 2, LogonType_Interactive);
  CFilter* bob = manager.FindFilter(L"S-1-22-1-41002");
  ASSERT_NE(bob, nullptr);
  manager.SetRedirectUrl(L"http://other.example/x");
  manager.SetLocale(L"de-DE");
  manager.SetAffID(L"12");
  manager.DisableFeatures(0);
  manager.SetClientPath(L"/opt/kinshield/client");
  for (CFilter* filter : {alice, bob}) {
    EXPECT_EQ(filter->Answers().DeniedPageUrl(), "http://other.example/x");
    EXPECT_EQ(filter->Answers().Locale(), "de-DE");
    EXPECT_EQ(filter->Answers().AffID(), "12");
    EXPECT_EQ(filter->FeatureFlags(), 0u);
    EXPECT_EQ(m_filters.ClientOf(filter->UserSid())->ClientPath(), L"/opt/kinshield/client");
  }
  EXPECT_EQ(manager.RedirectUrl(), "http://other.example/x");
  EXPECT_EQ(manager.Locale(), "de-DE");
  EXPECT_EQ(manager.AffID(), "12");
}

TEST_F(SessionManagerTest, DisableFeaturesKeepsAll64Bits) {
  CSessionManager manager(m_filters.Factory());
  manager.CreateWindowsSession(L"pc\\alice", L"S-1-22-1-41001", 1, LogonType_Interactive);
  CFilter* filter = manager.FindFilter(L"S-1-22-1-41001");
  ASSERT_NE(filter, nullptr);
  for (const std::uint64_t flags : {0x410ull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0ull}) {
    manager.DisableFeatures(flags);
    EXPECT_EQ(manager.DisabledFeatures(), flags);
    EXPECT_EQ(filter->FeatureFlags(), flags);
  }
  // A filter made later gets them too.
  manager.DisableFeatures(0x8000000000000004ull);
  manager.CreateWindowsSession(L"pc\\bob", L"S-1-22-1-41002", 2, LogonType_Interactive);
  ASSERT_NE(manager.FindFilter(L"S-1-22-1-41002"), nullptr);
  EXPECT_EQ(manager.FindFilter(L"S-1-22-1-41002")->FeatureFlags(), 0x8000000000000004ull);
}

// ---- threads ------------------------------------------------------------------------

TEST_F(SessionManagerTest, ConcurrentMeetingsMakeOneFilterPerUser) {
  CSessionManager manager(m_filters.Factory());
  constexpr int kThreads = 8;
  constexpr std::uint32_t kUsers = 16;
  std::vector<std::vector<CFilter*>> seen(kThreads, std::vector<CFilter*>(kUsers, nullptr));
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::uint32_t i = 0; i < kUsers; ++i) {
        // Each thread meets the users in another order.
        const std::uint32_t user = (i + static_cast<std::uint32_t>(t) * 5) % kUsers;
        const std::wstring sid = UserSidOfUid(42000 + user);
        if (manager.IsUnknownUser(sid)) {
          manager.CreateWindowsSession(L"pc\\u", sid, user, LogonType_Interactive);
        }
        seen[t][user] = manager.FindFilter(sid);
      }
    });
  }
  // The request pipe's thread changes the settings meanwhile.
  std::thread settings([&] {
    start.arrive_and_wait();
    for (int i = 0; i < 50; ++i) {
      manager.SetLocale(i % 2 ? L"en-US" : L"de-DE");
      manager.DisableFeatures(4);
    }
  });
  for (auto& thread : threads) thread.join();
  settings.join();

  EXPECT_EQ(manager.SessionCount(), kUsers);
  std::set<CFilter*> distinct;
  for (std::uint32_t user = 0; user < kUsers; ++user) {
    const std::wstring sid = UserSidOfUid(42000 + user);
    CFilter* filter = manager.FindFilter(sid);
    ASSERT_NE(filter, nullptr);
    distinct.insert(filter);
    EXPECT_EQ(m_filters.Made(sid), 1);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t][user], filter);
    EXPECT_EQ(filter->Answers().Locale(), "en-US");  // the last setting, made later or not
    EXPECT_EQ(filter->FeatureFlags(), 4u);
  }
  EXPECT_EQ(distinct.size(), kUsers);
}

TEST_F(SessionManagerTest, CreateMakesOneManagerForAllThreadsAndCurrentNeverMakesOne) {
  CSessionManager::DestroyInstance();
  EXPECT_EQ(CSessionManager::Current(), nullptr);
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<CSessionManager>> got(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      got[t] = t % 2 == 0 ? CSessionManager::Create() : CSessionManager::Current();
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& manager : got) EXPECT_TRUE(manager == nullptr || manager == got[0]);
  EXPECT_EQ(CSessionManager::Current(), got[0]);

  // A late caller that still holds the dropped manager finds it closed.
  CSessionManager::DestroyInstance();
  EXPECT_EQ(CSessionManager::Current(), nullptr);
  EXPECT_TRUE(got[0]->IsClosed());
  EXPECT_EQ(got[0]->CreateWindowsSession(L"pc\\alice", L"S-1-22-1-41001", 1, LogonType_Interactive), nullptr);
  const auto next = CSessionManager::Create();
  EXPECT_NE(next, got[0]);
  EXPECT_FALSE(next->IsClosed());
  CSessionManager::DestroyInstance();
}

// A logon or a connection racing the service's stop used to make sessions
// (and filters with running clients) that nothing would ever stop.
TEST_F(SessionManagerTest, AStoppingManagerCancelsTheQuestionsAndMakesNoSession) {
  AddLogin(10, 2, testing::kAlice);
  AddLogin(20, 5, testing::kBob);
  PutRecords({{"alice-x", "tty2", 10}});
  CSessionManager manager(m_filters.Factory());
  manager.EnumerateLogonSessions();
  CFilter* alice = manager.FindFilter(L"S-1-22-1-41001");
  ASSERT_NE(alice, nullptr);
  std::wstring answer;
  m_filters.ClientOf(L"S-1-22-1-41001")->SetDefault(L"N allowx");
  ASSERT_EQ(WaitForClientAnswer(alice->Client(), L"PX:x", answer), ClientAnswer_Answered);

  manager.BeginStop();
  EXPECT_TRUE(manager.IsClosed());
  EXPECT_EQ(WaitForClientAnswer(alice->Client(), L"PX:x", answer), ClientAnswer_NoAnswer);
  // The filters stay for the connections still being decided.
  EXPECT_EQ(manager.FindFilter(L"S-1-22-1-41001"), alice);

  PutRecords({{"alice-x", "tty2", 10}, {"bob-x", ":0", 20}});
  manager.OnSessionChange(5, true);
  EXPECT_EQ(manager.CreateWindowsSession(L"pc\\carol", L"S-1-22-1-41003", 7, LogonType_Interactive), nullptr);
  EXPECT_TRUE(manager.IsUnknownUser(L"S-1-22-1-41002"));
  EXPECT_TRUE(manager.IsUnknownUser(L"S-1-22-1-41003"));
  EXPECT_EQ(m_filters.Made(L"S-1-22-1-41002"), 0);
  manager.DestroyAllSessions();
}

// ---- service stop ---------------------------------------------------------------------

// A thread's lookups see every change of the filters made since its last
// one, and two managers' filters never mix, looked up in turn.
TEST_F(SessionManagerTest, LookupsFollowEveryChangeOfEachManager) {
  StartLog();
  CSessionManager first(m_filters.Factory());
  CSessionManager second(m_filters.Factory());
  const wchar_t* const alice = L"S-1-22-1-41001";
  const wchar_t* const bob = L"S-1-22-1-41002";
  first.CreateWindowsSession(L"pc\alice", alice, 1, LogonType_Interactive);
  CFilter* const firstAlice = first.FindFilter(alice);
  ASSERT_NE(firstAlice, nullptr);
  EXPECT_EQ(second.FindFilter(alice), nullptr);
  EXPECT_EQ(first.FindFilter(alice), firstAlice);

  second.CreateWindowsSession(L"pc\alice", alice, 1, LogonType_Interactive);
  second.CreateWindowsSession(L"pc\bob", bob, 2, LogonType_Interactive);
  CFilter* const secondAlice = second.FindFilter(alice);
  ASSERT_NE(secondAlice, nullptr);
  EXPECT_NE(secondAlice, firstAlice);
  EXPECT_EQ(first.FindFilter(bob), nullptr);
  EXPECT_NE(second.FindFilter(bob), nullptr);

  second.DestroySession(alice);
  EXPECT_EQ(second.FindFilter(alice), nullptr);
  EXPECT_EQ(first.FindFilter(alice), firstAlice);
  first.DestroyAllSessions();
  EXPECT_EQ(first.FindFilter(alice), nullptr);
  EXPECT_NE(second.FindFilter(bob), nullptr);
}

TEST_F(SessionManagerTest, DestroyedSessionsAreForgotten) {
  StartLog();
  CSessionManager manager(m_filters.Factory());
  manager.CreateWindowsSession(L"pc\\alice", L"S-1-22-1-41001", 1, LogonType_Interactive);
  manager.CreateWindowsSession(L"pc\\bob", L"S-1-22-1-41002", 2, LogonType_Interactive);
  manager.CreateWindowsSession(L"pc\\root", L"S-1-5-18", 0, LogonType_Service);

  manager.DestroySession(L"S-1-22-1-41001");
  manager.DestroySession(L"S-1-22-1-41001");  // gone already: nothing
  EXPECT_TRUE(manager.IsUnknownUser(L"S-1-22-1-41001"));
  EXPECT_EQ(manager.FindFilter(L"S-1-22-1-41001"), nullptr);
  EXPECT_NE(manager.FindFilter(L"S-1-22-1-41002"), nullptr);

  manager.DestroyAllSessions();
  EXPECT_EQ(manager.SessionCount(), 0u);
  EXPECT_EQ(manager.FindFilter(L"S-1-22-1-41002"), nullptr);
  EXPECT_TRUE(manager.IsUnknownUser(L"S-1-5-18"));
  EXPECT_EQ(LogCount("Destroying Session. Session ID="), 3u);
  // The stored settings outlive the sessions.
  manager.SetLocale(L"en-GB");
  EXPECT_EQ(manager.Locale(), "en-GB");
}

}  // namespace
}  // namespace core::service
