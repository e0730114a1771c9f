#include "platform/netfilter/owner_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/testkit/test_root.h"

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
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return answered.size() >= kQueries; }));
  }
  lookup.Stop();
  std::vector<std::uint64_t> expected;
  for (std::uint64_t id = 1; id <= kQueries; ++id) expected.push_back(id);
  EXPECT_EQ(answered, expected);
  for (std::size_t size : batches) EXPECT_LE(size, OwnerLookup::kMaxBatch);
  EXPECT_GT(batches.size(), 1u);
  EXPECT_LT(batches.size(), kQueries) << "the queries waiting together were answered one by one";
}

}  // namespace
}  // namespace platform::netfilter
