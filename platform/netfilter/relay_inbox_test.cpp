#include "platform/netfilter/relay_inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace platform::netfilter {
namespace {

// Each step is taken by a poster (Put, PutAll of two) or by the loop
// (TakeAll); `wake` is what a poster is told, `taken` what the loop gets.
struct Step {
  enum Who { kPut, kPutTwo, kPutOwn, kTake } who;
  bool wake = false;
  std::vector<int> taken = {};
};

TEST(RelayInboxTest, AskForAWakeUpOncePerTakeAndNeverLeaveATaskWithoutOne) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } const cases[] = {
      {"the first post wakes, the ones after it share its wake-up",
       {{Step::kPut, true}, {Step::kPut, false}, {Step::kPutTwo, false}, {Step::kTake, false, {1, 2, 3, 4}}}},
      // The loop clears the mark before it takes: a post while it runs the
      // batch it took is a new wake-up, or that post would wait unseen.
      {"a post after the take wakes again",
       {{Step::kPut, true}, {Step::kTake, false, {1}}, {Step::kPut, true}, {Step::kTake, false, {2}}}},
      {"a batch wakes once, and only when no wake-up is pending",
       {{Step::kPutTwo, true}, {Step::kPutTwo, false}, {Step::kTake, false, {1, 2, 3, 4}}, {Step::kPutTwo, true}}},
      {"the loop's own posts need no wake-up and leave the mark alone",
       {{Step::kPutOwn}, {Step::kPut, true}, {Step::kPutOwn}, {Step::kTake, false, {1, 2, 3}}, {Step::kPutOwn},
        {Step::kPut, true}}},
      {"a take of nothing still clears the mark",
       {{Step::kPut, true}, {Step::kTake, false, {1}}, {Step::kTake, false, {}}, {Step::kPut, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RelayInbox<int> inbox;
    int next = 1;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      switch (step.who) {
        case Step::kPut:
          EXPECT_EQ(inbox.Put(next++), step.wake);
          break;
        case Step::kPutTwo: {
          std::vector<int> two = {next, next + 1};
          next += 2;
          EXPECT_EQ(inbox.PutAll(two), step.wake);
          EXPECT_TRUE(two.empty());
          break;
        }
        case Step::kPutOwn:
          inbox.PutOwn(next++);
          break;
        case Step::kTake: {
          std::vector<int> batch;
          inbox.TakeAll(batch);
          EXPECT_EQ(batch, step.taken);
          break;
        }
      }
    }
  }
}

// Posters race the loop's takes; a wake-up is a counter the loop reads. A
// task is stranded when the loop, having read every wake-up written, takes
// the queue and still finds it later: with no wake-up to come, a real loop
// would sleep on it.
TEST(RelayInboxTest, TasksPostedWhileTheLoopTakesAreNeverStranded) {
  constexpr int kPosters = 3;
  constexpr int kPerPoster = 20000;
  RelayInbox<int> inbox;
  std::atomic<int> wakes{0};
  std::atomic<int> posters_done{0};
  std::atomic<int> posted{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      std::vector<int> batch;
      for (int i = 0; i < kPerPoster; ++i) {
        if (i % 3 == 0) {
          batch.assign(2, p);
          posted.fetch_add(2);
          if (inbox.PutAll(batch)) wakes.fetch_add(1);
        } else {
          posted.fetch_add(1);
          if (inbox.Put(p)) wakes.fetch_add(1);
        }
      }
      posters_done.fetch_add(1);
    });
  }
  int taken = 0;
  int wakes_read = 0;
  std::vector<int> batch;
  // The loop: waits for a wake-up (spinning stands in for epoll), reads it,
  // and takes what is queued. Once every poster is done and every wake-up
  // read, one last take must find nothing.
  for (;;) {
    const bool finished = posters_done.load() == kPosters;
    const int written = wakes.load();
    if (written == wakes_read) {
      if (finished) break;
      std::this_thread::yield();
      continue;
    }
    wakes_read = written;
    inbox.TakeAll(batch);
    taken += static_cast<int>(batch.size());
    batch.clear();
  }
  for (std::thread& t : posters) t.join();
  inbox.TakeAll(batch);
  EXPECT_TRUE(batch.empty()) << batch.size() << " tasks were queued with no wake-up to come";
  EXPECT_EQ(taken + static_cast<int>(batch.size()), posted.load());
}

}  // namespace
}  // namespace platform::netfilter
