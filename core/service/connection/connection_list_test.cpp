#include "core/service/connection/connection_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace core::service {
namespace {

std::vector<std::uint64_t> Ids(const CConnectionList& list) {
  std::vector<std::uint64_t> ids;
  for (const auto& record : list.Snapshot()) ids.push_back(record->m_id);
  return ids;
}

ConnectionRecordPtr Add(CConnectionList& list, std::uint64_t id, const wchar_t* sid = L"S-1-22-1-1000",
                        std::uint64_t pid = 1) {
  return list.AddRecord(id, sid, L"10.0.0.1", 80, L"/usr/bin/app", pid, false, nullptr);
}

TEST(ConnectionList, AddingAnIdAgainReplacesTheOldRecordAtTheEnd) {
  CConnectionList list;
  ConnectionRecordPtr old = Add(list, 1);
  Add(list, 2);
  ConnectionRecordPtr fresh = Add(list, 1);
  EXPECT_EQ(Ids(list), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(list.FindById(1), fresh);
  // The old record left the list but stays valid for whoever still holds it.
  EXPECT_EQ(old.use_count(), 1);
  EXPECT_EQ(old->m_id, 1u);
}

// A thread that found a record finds it again without the list's lock: a
// record that left the list in any way since (or that another list holds
// under the same id) must not be found through that.
TEST(ConnectionList, ARecordFoundBeforeIsNotFoundOnceItLeftTheList) {
  struct Case {
    const char* name;
    std::function<ConnectionRecordPtr(CConnectionList&, const ConnectionRecordPtr&)> leave;  // what is found after
  };
  const std::vector<Case> cases = {
      {"removed by id", [](CConnectionList& list, const ConnectionRecordPtr&) {
         list.RemoveById(9);
         return ConnectionRecordPtr();
       }},
      {"removed as a record", [](CConnectionList& list, const ConnectionRecordPtr& found) {
         list.RemoveRecord(found);
         return ConnectionRecordPtr();
       }},
      {"swept as exempted", [](CConnectionList& list, const ConnectionRecordPtr& found) {
         found->m_action = NetAction_Whitelist;
         list.RemoveWhitelisted();
         return ConnectionRecordPtr();
       }},
      {"all removed", [](CConnectionList& list, const ConnectionRecordPtr&) {
         list.RemoveAll();
         return ConnectionRecordPtr();
       }},
      {"replaced under its id", [](CConnectionList& list, const ConnectionRecordPtr&) { return Add(list, 9); }},
  };
  for (const Case& c : cases) {
    CConnectionList list;
    Add(list, 8);
    ConnectionRecordPtr found = Add(list, 9);
    ASSERT_EQ(list.FindById(9), found) << c.name;
    ASSERT_EQ(list.FindById(9), found) << c.name;
    const ConnectionRecordPtr after = c.leave(list, found);
    EXPECT_EQ(list.FindById(9), after) << c.name;
    EXPECT_EQ(list.FindById(9), after) << c.name;
  }

  CConnectionList first;
  CConnectionList second;
  ConnectionRecordPtr inFirst = Add(first, 4);
  ASSERT_EQ(first.FindById(4), inFirst);
  EXPECT_EQ(second.FindById(4), nullptr);
  ConnectionRecordPtr inSecond = Add(second, 4);
  EXPECT_EQ(second.FindById(4), inSecond);
  EXPECT_EQ(first.FindById(4), inFirst);
}

TEST(ConnectionList, Removal) {
  CConnectionList list;
  EXPECT_FALSE(list.RemoveById(5));  // empty
  Add(list, 5);
  ConnectionRecordPtr six = Add(list, 6);
  Add(list, 7);
  EXPECT_FALSE(list.RemoveById(0));
  EXPECT_FALSE(list.RemoveById(8));
  EXPECT_TRUE(list.RemoveById(5));
  EXPECT_EQ(Ids(list), (std::vector<std::uint64_t>{6, 7}));
  EXPECT_EQ(list.FindById(5), nullptr);
  // A record that is not the listed one of its id leaves the listed one alone.
  EXPECT_TRUE(list.RemoveRecord(CreateConnectionRecord(7, L"", L"", 0, L"", 0, false, nullptr)));
  EXPECT_NE(list.FindById(7), nullptr);
  EXPECT_FALSE(list.RemoveRecord(nullptr));
  EXPECT_TRUE(list.RemoveRecord(six));
  EXPECT_TRUE(list.RemoveRecord(six));  // not listed any more: still true
  EXPECT_TRUE(list.RemoveRecord(CreateConnectionRecord(9, L"", L"", 0, L"", 0, false, nullptr)));
  EXPECT_EQ(Ids(list), (std::vector<std::uint64_t>{7}));
  list.RemoveAll();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.FindById(0), nullptr);
}

TEST(ConnectionList, WhitelistSweepAndTermination) {
  CConnectionList list;
  Add(list, 1, L"S-1-22-1-1000", 10);
  Add(list, 2, L"S-1-22-1-1001", 11);
  Add(list, 3, L"S-1-22-1-1000", 12);
  list.RemoveWhitelisted();  // none whitelisted: unchanged
  EXPECT_EQ(Ids(list), (std::vector<std::uint64_t>{1, 2, 3}));

  EXPECT_FALSE(list.SetActionById(0, NetAction_Whitelist));
  EXPECT_FALSE(list.SetActionById(4, NetAction_Whitelist));
  EXPECT_TRUE(list.SetActionById(2, NetAction_Whitelist));
  list.TerminateBySid(L"S-1-22-1-1000");
  list.TerminateBySid(L"s-1-22-1-1001");  // exact, case-sensitive
  list.TerminateBySid(L"S-1-22-1-100");   // whole text
  EXPECT_EQ(list.FindById(1)->m_action.load(), NetAction_Terminate);
  EXPECT_EQ(list.FindById(2)->m_action.load(), NetAction_Whitelist);
  EXPECT_EQ(list.FindById(3)->m_action.load(), NetAction_Terminate);

  list.RemoveWhitelisted();
  EXPECT_EQ(Ids(list), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(list.FindById(2), nullptr);  // swept records cannot be found by id either

  Add(list, 4, L"S-1-22-1-1002", 99);
  list.TerminateByProcessId(99);
  EXPECT_EQ(list.FindById(4)->m_action.load(), NetAction_Terminate);

  // 0 names no process: the connections whose process is unknown stay.
  Add(list, 5, L"S-1-22-1-1002", 0);
  list.TerminateByProcessId(0);
  EXPECT_EQ(list.FindById(5)->m_action.load(), NetAction_None);
}

// A new request is decided from scratch: only an answer of our own recorded
// for an earlier request is cleared, never a verdict of another kind.
TEST(ConnectionRecord, ClearAnswerDropsOnlyAnAnswerOfOurOwn) {
  struct Case {
    const char* what;
    std::int32_t action;
    std::int32_t type;
    std::int32_t after;
  } const cases[] = {
      {"denied page", NetAction_Redirect, CR_WebRequest, NetAction_None},
      {"safe search", NetAction_Redirect, CR_SafeSearch, NetAction_None},
      {"blocked web request", NetAction_BlockAndReset, CR_WebRequest, NetAction_None},
      {"packet rule", NetAction_BlockAndReset, CR_PacketFilter, NetAction_BlockAndReset},
      {"terminated", NetAction_Terminate, CR_WebRequest, NetAction_Terminate},
      {"whitelisted", NetAction_Whitelist, CR_WebRequest, NetAction_Whitelist},
  };
  for (const Case& c : cases) {
    CConnectionRecord record;
    record.m_type = c.type;
    record.m_action = c.action;
    EXPECT_EQ(record.HasAnswer(), c.action == NetAction_Redirect) << c.what;
    record.ClearAnswer();
    EXPECT_EQ(record.m_action.load(), c.after) << c.what;
    EXPECT_FALSE(record.HasAnswer()) << c.what;
  }
}

// Callback threads decide and dump records while other threads add, mark and
// remove them: no record may vanish under a thread that still uses it.
TEST(ConnectionList, RecordsStayValidWhileOtherThreadsChangeTheList) {
  CConnectionList list;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 400; ++i) {
        const std::uint64_t id = 1 + (i % 16);
        ConnectionRecordPtr record = (i + t) % 2 ? Add(list, id) : list.FindById(id);
        if (!record) continue;
        EXPECT_EQ(record->m_id, id);
        record->SetUrl("http://example.com/" + std::to_string(i));
        record->SetRedirectStream(NetAction_Redirect, CR_WebRequest, "HTTP/1.1 302 Found\r\n\r\n", 80, "r");
        EXPECT_FALSE(record->Dump().empty());
        if (i % 5 == 0) list.RemoveRecord(record);
      }
    });
  }
  threads.emplace_back([&list, &stop] {
    while (!stop) {
      list.TerminateBySid(L"S-1-22-1-1000");
      list.SetActionById(3, NetAction_Whitelist);
      list.RemoveWhitelisted();
      list.RemoveById(7);
    }
  });
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  threads.back().join();
  EXPECT_LE(list.Count(), 16u);
}

}  // namespace
}  // namespace core::service
