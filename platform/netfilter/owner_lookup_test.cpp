#include "platform/netfilter/owner_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/netfilter/testing/fake_proc.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace platform::netfilter {
namespace {

// Answers come in batches now: every query is still answered exactly once,
// in the order asked, and no batch holds more than the bound (the first of
// a batch waits for the others' lookups).
TEST(OwnerLookupTest, AnswersEveryQueryOnceInOrderInBoundedBatches) {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::uint64_t> answered;
  std::vector<std::size_t> batches;
  bool release = false;
  // The first delivery waits until every query is queued, so that the rest
  // are waiting together and must be split into bounded batches.
  OwnerLookup lookup(
      [&](std::vector<OwnerAnswer>& answers) {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return release; });
        batches.push_back(answers.size());
        for (const OwnerAnswer& answer : answers) {
          EXPECT_TRUE(answer.owner.has_value());
          answered.push_back(answer.query.id);
        }
        done.notify_all();
      },
      testkit::MakeTempDir("proc"));
  std::string error;
  ASSERT_TRUE(lookup.Start(&error)) << error;
  constexpr std::uint64_t kQueries = 3 * OwnerLookup::kMaxBatch + 2;
  for (std::uint64_t id = 1; id <= kQueries; ++id) {
    OwnerQuery query;
    query.id = id;
    // Known already (as the loop's sock_diag answer gives it); inode 0: a
    // socket no process holds, so nothing is looked for.
    query.known = SocketOwner{};
    query.known->uid = 1000;
    lookup.Ask(std::move(query));
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    release = true;
    done.notify_all();
    ASSERT_TRUE(done.wait_for(lock, testkit::kWaitLimit, [&] { return answered.size() >= kQueries; }));
  }
  lookup.Stop();
  std::vector<std::uint64_t> expected;
  for (std::uint64_t id = 1; id <= kQueries; ++id) expected.push_back(id);
  EXPECT_EQ(answered, expected);
  for (std::size_t size : batches) EXPECT_LE(size, OwnerLookup::kMaxBatch);
  EXPECT_GT(batches.size(), 1u);
  EXPECT_LT(batches.size(), kQueries) << "the queries waiting together were answered one by one";
}

// One user's burst of new connections does not starve another user: while
// a thousand of the first user's lookups wait, the second user's query, and
// one whose user is not known yet, are answered next, each delivered as
// soon as it is answered (never held for the burst's lookups after it);
// each user's own queries still come back in the order asked.
TEST(OwnerLookupTest, UsersTakeTurnsDuringABurst) {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::uint64_t> answered;
  std::vector<std::vector<std::uint64_t>> deliveries;
  bool release = false;
  bool firstTaken = false;
  OwnerLookup lookup(
      [&](std::vector<OwnerAnswer>& answers) {
        std::unique_lock<std::mutex> lock(mutex);
        firstTaken = true;
        done.notify_all();
        done.wait(lock, [&] { return release; });
        deliveries.emplace_back();
        for (const OwnerAnswer& answer : answers) {
          answered.push_back(answer.query.id);
          deliveries.back().push_back(answer.query.id);
        }
        done.notify_all();
      },
      testkit::MakeTempDir("proc"));
  std::string error;
  ASSERT_TRUE(lookup.Start(&error)) << error;
  auto ask = [&](std::uint64_t id, std::optional<std::uint32_t> uid) {
    OwnerQuery query;
    query.id = id;
    if (uid) {
      query.known = SocketOwner{};
      query.known->uid = *uid;
    }
    lookup.Ask(std::move(query));
  };
  constexpr std::uint32_t kBurstUser = 1000;
  constexpr std::uint32_t kOtherUser = 1001;
  constexpr std::uint64_t kBurst = 1000;
  constexpr std::uint64_t kOther = 5000;
  constexpr std::uint64_t kUnknown = 6000;
  // The first lookup is held in its delivery until everything is queued.
  ask(1, kBurstUser);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, testkit::kWaitLimit, [&] { return firstTaken; }));
  }
  for (std::uint64_t id = 2; id <= kBurst; ++id) ask(id, kBurstUser);
  ask(kOther, kOtherUser);
  ask(kUnknown, std::nullopt);
  {
    std::unique_lock<std::mutex> lock(mutex);
    release = true;
    done.notify_all();
    ASSERT_TRUE(done.wait_for(lock, testkit::kWaitLimit, [&] { return answered.size() >= kBurst + 2; }));
  }
  lookup.Stop();
  auto position = [&](std::uint64_t id) {
    return static_cast<std::size_t>(std::find(answered.begin(), answered.end(), id) - answered.begin());
  };
  // The held first answer, then at most one of the burst's before each.
  EXPECT_LE(position(kOther), 2u);
  EXPECT_LE(position(kUnknown), 3u);
  // A lone query's delivery ends with it: the thread looked nothing else
  // up while its answer waited.
  for (std::uint64_t lone : {kOther, kUnknown}) {
    for (const std::vector<std::uint64_t>& delivery : deliveries) {
      const auto it = std::find(delivery.begin(), delivery.end(), lone);
      if (it != delivery.end()) {
        EXPECT_EQ(it + 1, delivery.end()) << "query " << lone << " waited for lookups after it";
      }
    }
  }
  std::vector<std::uint64_t> burst;
  for (std::uint64_t id : answered) {
    if (id <= kBurst) burst.push_back(id);
  }
  ASSERT_EQ(burst.size(), kBurst);
  EXPECT_TRUE(std::is_sorted(burst.begin(), burst.end()));
}

// Notes as a test writes them.
class NotedConnects final : public ConnectRecords {
 public:
  std::optional<ConnectRecord> Find(std::uint64_t cookie) const override {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = notes.find(cookie);
    if (it == notes.end()) return std::nullopt;
    return it->second;
  }
  mutable std::mutex mutex;
  std::map<std::uint64_t, ConnectRecord> notes;
};

// A loop takes a connection's owner from its connect's note before any
// guess, with no look through descriptors; where the note cannot serve (no
// note, or its connector ended and left the socket to a child), the socket's
// holder is looked for as without notes.
TEST(OwnerLookupTest, ALoopTakesTheConnectNoteFirstAndLooksForTheHolderWhereItCannotServe) {
  FakeProc proc;
  proc.Process(42, "/usr/bin/curl", {"/dev/null", "socket:[101]"});
  proc.StartedAt(42, 9000);
  // The connector of socket 102 ended; the child it forked holds it.
  proc.Process(43, "/usr/bin/child", {"/dev/null", "/dev/null", "socket:[102]"});
  proc.StartedAt(43, 9100);
  auto notes = std::make_shared<NotedConnects>();
  notes->notes[1] = ConnectRecord{42, 1000, 9000};
  notes->notes[2] = ConnectRecord{44, 1000, 9050};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<OwnerAnswer> delivered;
  OwnerLookup lookup(
      [&](std::vector<OwnerAnswer>& answers) {
        std::lock_guard<std::mutex> lock(mutex);
        for (OwnerAnswer& answer : answers) delivered.push_back(std::move(answer));
        changed.notify_all();
      },
      proc.root());
  lookup.UseConnectRecords(notes);
  std::string error;
  ASSERT_TRUE(lookup.Start(&error)) << error;
  const auto query = [](std::uint64_t id, std::uint64_t cookie, std::uint64_t inode) {
    OwnerQuery query;
    query.id = id;
    query.known = SocketOwner{};
    query.known->uid = 1000;
    query.known->inode = inode;
    query.known->cookie = cookie;
    return query;
  };

  OwnerQuery noted = query(1, 1, 101);
  const auto owner = lookup.AnswerAtOnce(noted);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, 42);
  EXPECT_EQ(owner->executable, "/usr/bin/curl");
  EXPECT_EQ(owner->fd, -1);
  EXPECT_EQ(lookup.owners_from_connect_records(), 1u);

  struct Case {
    const char* what;
    std::uint64_t cookie;
    std::uint64_t inode;
    pid_t holder;
  };
  const Case cases[] = {
      {"its connector ended: the child holding it", 2, 102, 43},
      {"no note: the process holding it", 3, 101, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnerQuery asked = query(10 + c.cookie, c.cookie, c.inode);
    EXPECT_FALSE(lookup.AnswerAtOnce(asked).has_value()) << "no guess knows the program yet";
    const std::size_t before = delivered.size();
    lookup.Ask(asked);
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, testkit::kWaitLimit, [&] { return delivered.size() > before; }));
    ASSERT_TRUE(delivered.back().owner.has_value());
    EXPECT_EQ(delivered.back().owner->pid, c.holder);
  }
  EXPECT_EQ(lookup.owners_from_connect_records(), 1u);
  lookup.Stop();
}

// A loop answers a known program's new socket itself, from the guesses, and
// is told to ask the thread where only a look would find it. It never waits
// for the thread, whose look through descriptors may take long on a busy
// machine: while one runs, the loop is told to ask too. A lookup that is not
// running answers nothing.
TEST(OwnerLookupTest, ALoopAnswersFromTheGuessesAndNeverWaitsForTheThread) {
  FakeProc proc;
  proc.Process(42, "/usr/bin/wrk", {"/dev/null", "socket:[101]"});
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<OwnerAnswer> delivered;
  bool holdLook = false;
  bool inLook = false;
  bool release = false;
  OwnerLookup lookup(
      [&](std::vector<OwnerAnswer>& answers) {
        std::lock_guard<std::mutex> lock(mutex);
        for (OwnerAnswer& answer : answers) delivered.push_back(std::move(answer));
        changed.notify_all();
      },
      proc.root());
  lookup.SetStepHookForTesting([&](SocketOwnerFinder::Step step, pid_t) {
    std::unique_lock<std::mutex> lock(mutex);
    if (step != SocketOwnerFinder::Step::kScanned || !holdLook) return;
    inLook = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  auto query = [](std::uint64_t id, std::uint64_t inode) {
    OwnerQuery query;
    query.id = id;
    query.known = SocketOwner{};
    query.known->uid = 1000;
    query.known->inode = inode;
    return query;
  };
  auto atOnce = [&](std::uint64_t id, std::uint64_t inode) {
    OwnerQuery asked = query(id, inode);
    return lookup.AnswerAtOnce(asked);
  };
  auto awaitDelivered = [&](std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, testkit::kWaitLimit, [&] { return delivered.size() >= count; });
  };
  EXPECT_FALSE(atOnce(1, 101).has_value()) << "answered before the lookup runs";
  std::string error;
  ASSERT_TRUE(lookup.Start(&error)) << error;

  // The program is not known yet: only the thread's look finds it.
  EXPECT_FALSE(atOnce(1, 101).has_value());
  lookup.Ask(query(1, 101));
  ASSERT_TRUE(awaitDelivered(1));
  ASSERT_TRUE(delivered[0].owner.has_value());
  EXPECT_EQ(delivered[0].owner->pid, 42);

  // Its connection closed and its next socket took the number.
  lookup.NoteClosed(1000, 42, 1, 101, true);
  proc.Descriptor(42, 1, "socket:[201]");
  auto owner = atOnce(2, 201);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, 42);
  EXPECT_EQ(owner->fd, 1);
  EXPECT_EQ(owner->executable, "/usr/bin/wrk");
  // A socket no guess names.
  proc.Descriptor(42, 7, "socket:[207]");
  EXPECT_FALSE(atOnce(3, 207).has_value());

  // A new program's first socket: the thread reads every process, and is
  // held there while a loop asks.
  proc.Process(43, "/usr/bin/mail", {"/dev/null", "socket:[301]"});
  {
    std::lock_guard<std::mutex> lock(mutex);
    holdLook = true;
  }
  lookup.Ask(query(4, 301));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, testkit::kWaitLimit, [&] { return inLook; }));
  }
  auto duringLook = std::async(std::launch::async, [&] { return atOnce(5, 201); });
  if (duringLook.wait_for(testkit::kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "a loop waited for the thread's look";
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  EXPECT_FALSE(duringLook.get().has_value());
  ASSERT_TRUE(awaitDelivered(2));
  ASSERT_TRUE(delivered[1].owner.has_value());
  EXPECT_EQ(delivered[1].owner->pid, 43);
  // The look over, the loop answers again.
  owner = atOnce(5, 201);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, 42);

  lookup.Stop();
  EXPECT_FALSE(atOnce(6, 201).has_value()) << "answered after the lookup stopped";
}

}  // namespace
}  // namespace platform::netfilter
