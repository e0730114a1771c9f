// The request record's log line and the queue's order, lookup and clearing.
#include "common/pipe/pipe_query_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PipeClientQuery, LogLineJoinsItsPiecesWithoutABlankBeforeTheStatus) {
  struct Case {
    const char* what;
    LONGLONG id;
    const wchar_t* caller;
    const wchar_t* request;
    const wchar_t* response;
    PipeClientStatus status;
    const wchar_t* expected;
  };
  const std::vector<Case> cases = {
      {"fresh plain record", 0, L"", L"", L"", PipeClientStatus_NoProcessed,
       L"CPipeClientQuery: caller= request= response= connectionid=0ClientStatus=NoProcessed"},
      {"answered", 42, L"ShouldBlockSite", L"7!u~~!", L"N allowx#!7~~!", PipeClientStatus_Success,
       L"CPipeClientQuery: caller=ShouldBlockSite request=7!u~~! response=N allowx#!7~~! "
       L"connectionid=42ClientStatus=Success"},
      {"negative id", -9000000000LL, L"c", L"r", L"", PipeClientStatus_NoReceive,
       L"CPipeClientQuery: caller=c request=r response= connectionid=-9000000000ClientStatus=NoReceive"},
      {"unknown status", 1, L"", L"r", L"", static_cast<PipeClientStatus>(7),
       L"CPipeClientQuery: caller= request=r response= connectionid=1ClientStatus="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CPipeClientQuery query(c.id, c.caller, c.request);
    query.SetResponse(c.response);
    query.SetStatus(c.status);
    EXPECT_EQ(query.ToString(), c.expected);
  }
  EXPECT_EQ(CPipeClientQuery().ToString(), cases[0].expected);
  EXPECT_EQ(CPipeClientQuery(L"x").ConnectionId(), 0);
}

TEST(PipeClientQuery, EveryStatusHasItsLogName) {
  const std::vector<std::pair<PipeClientStatus, std::wstring>> names = {
      {PipeClientStatus_Success, L"Success"},         {PipeClientStatus_NoClientStart, L"NoClientStart"},
      {PipeClientStatus_NoSend, L"NoSend"},           {PipeClientStatus_NoReceive, L"NoReceive"},
      {PipeClientStatus_Pending, L"Pending"},         {PipeClientStatus_NoProcessed, L"NoProcessed"},
      {PipeClientStatus_InvalidRequest, L"InvalidRequest"}, {static_cast<PipeClientStatus>(-1), L""},
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i < 7) {
      EXPECT_EQ(static_cast<int>(names[i].first), static_cast<int>(i));
    }
    EXPECT_EQ(PipeClientStatusText(names[i].first), names[i].second);
  }
}

TEST(PipeQueryQueue, KeepsArrivalOrderAndFindsTheFirstRecordOfAConnection) {
  CPipeQueryQueue queue;
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.PopFront(), nullptr);

  const PipeClientQueryPtr plain = queue.Enqueue(L"first", true);
  const PipeClientQueryPtr a = queue.EnqueueForConnection(5, L"caller-a", L"second", false);
  const PipeClientQueryPtr b = queue.EnqueueForConnection(5, L"caller-b", L"third", true);
  auto pushed = std::make_shared<CPipeClientQuery>(6, L"", L"fourth");
  queue.Push(pushed);
  queue.Push(nullptr);

  EXPECT_TRUE(plain->Keep());
  EXPECT_FALSE(a->Keep());
  EXPECT_EQ(a->Caller(), L"caller-a");
  EXPECT_EQ(a->Status(), PipeClientStatus_NoProcessed);

  PipeClientQueryPtr found;
  EXPECT_TRUE(queue.FindByConnectionId(5, found));
  EXPECT_EQ(found, a);
  EXPECT_FALSE(queue.FindByConnectionId(99, found));
  EXPECT_EQ(found, a) << "a failed lookup leaves the out value alone";

  std::vector<std::wstring> order;
  while (PipeClientQueryPtr q = queue.PopFront()) order.push_back(q->Request());
  EXPECT_EQ(order, (std::vector<std::wstring>{L"first", L"second", L"third", L"fourth"}));
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(PipeQueryQueue, ClearWakesWaitersAndLeavesTheirRecordsAlive) {
  CPipeQueryQueue queue;
  PipeClientQueryPtr held = queue.Enqueue(L"waiting", true);
  queue.Enqueue(L"abandoned", true);  // nobody else holds this one: Clear frees it
  queue.Clear();
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_TRUE(held->IsDone());
  EXPECT_EQ(held->DoneEvent().Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(held->Status(), PipeClientStatus_NoProcessed);
  EXPECT_EQ(held->Request(), L"waiting");
}

}  // namespace
