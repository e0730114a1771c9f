#include "common/sync/critical_section.h"
#include "tests/testkit/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace common::sync {
namespace {

// Starts a thread that takes `id`'s section and reports when it got in; the
// check is whether it got in before the test let the section go.
class Contender {
 public:
  explicit Contender(std::uint32_t id)
      : m_thread([this, id] {
          CriticalSectionLock lock(id);
          lock.Lock();
          m_entered = true;
          m_enteredWhileHeld = m_held.load();
        }) {}
  ~Contender() { Join(); }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  // Gives the contender time to run into the held section, then marks it free.
  void ReleaseAfterAWhile() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m_held = false;
  }
  bool enteredWhileHeld() const { return m_enteredWhileHeld; }
  bool entered() const { return m_entered; }

 private:
  std::atomic<bool> m_held{true};
  std::atomic<bool> m_entered{false};
  std::atomic<bool> m_enteredWhileHeld{false};
  std::thread m_thread;
};

TEST(CriticalSectionTest, LocksOnOneIdNestInOneThreadAndExcludeOthers) {
  constexpr std::uint32_t kId = 7001;
  CriticalSectionLock outer(kId);
  CriticalSectionLock inner(kId);
  outer.Lock();
  inner.Lock();  // re-entrant: must not block
  EXPECT_TRUE(outer.IsLocked());
  EXPECT_TRUE(inner.IsLocked());

  Contender contender(kId);
  inner.Unlock();
  EXPECT_FALSE(inner.IsLocked());
  contender.ReleaseAfterAWhile();
  outer.Unlock();
  contender.Join();
  EXPECT_TRUE(contender.entered());
  EXPECT_FALSE(contender.enteredWhileHeld()) << "the outer hold still excluded others";
}

TEST(CriticalSectionTest, DestructorLeavesAHeldSection) {
  constexpr std::uint32_t kId = 7002;
  {
    CriticalSectionLock lock(kId);
    lock.Lock();
  }
  std::atomic<bool> got{false};
  std::thread other([&] {
    CriticalSectionLock lock(kId);
    lock.Lock();
    got = true;
  });
  testkit::WaitUntil([&] { return got.load(); });
  EXPECT_TRUE(got) << "the destructor left the section held";
  if (!got) CriticalSectionManager::Instance().Leave(kId);  // free the other thread
  other.join();
}

TEST(CriticalSectionTest, UnlockWithoutLockDoesNothing) {
  CriticalSectionLock lock(7003);
  EXPECT_FALSE(lock.IsLocked());
  lock.Unlock();
  EXPECT_FALSE(lock.IsLocked());
  lock.Lock();
  lock.Unlock();
  lock.Unlock();  // only one leave for one enter
  Contender other(7003);
  other.ReleaseAfterAWhile();
  other.Join();
  EXPECT_TRUE(other.entered());
}

TEST(CriticalSectionManagerTest, IgnoresUnknownIdsAndRepeatedAddRef) {
  CriticalSectionManager manager;
  manager.Enter(1);  // never added: nothing
  manager.Leave(1);
  manager.AddRef(2);
  manager.Enter(2);
  manager.AddRef(2);  // a known id keeps its section, and the hold on it
  manager.Release(2);
  manager.Enter(2);
  manager.Leave(2);
  manager.Leave(2);
  std::atomic<bool> got{false};
  std::thread([&] {
    manager.Enter(2);
    got = true;
    manager.Leave(2);
  }).join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace common::sync
