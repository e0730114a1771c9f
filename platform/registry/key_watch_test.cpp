#include "platform/registry/key_watch.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/base/unique_fd.h"
#include "platform/registry/testing/registry_test_support.h"
#include "platform/sync/event.h"

namespace {

using namespace registry_test;
using platform::registry::KeyWatch;

// inotify queues an event inside the system call that makes the change, so
// once a write has returned its event (if any) is already waiting: the
// checks below need no sleeps.
class KeyWatchTest : public ::testing::Test {
 protected:
  HKEY Make(const wchar_t* path) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(m_test.get(), path, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    m_opened.push_back(key);
    return key;
  }
  void TearDown() override {
    for (HKEY k : m_opened) RegCloseKey(k);
  }
  ScopedTestKey m_test;
  std::vector<HKEY> m_opened;
};

TEST_F(KeyWatchTest, KeyWatchSeesItsOwnChangesOnly) {
  HKEY logging = Make(L"Logging");
  HKEY sibling = Make(L"Logging2");
  HKEY child = Make(L"Logging\\Child");
  KeyWatch watch;
  ASSERT_EQ(ERROR_SUCCESS,
            watch.Start(logging, false, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET));
  EXPECT_FALSE(watch.TakeChanges());

  ASSERT_EQ(ERROR_SUCCESS, SetDword(sibling, L"LogLevel", 1));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(m_test.get(), L"LogLevel", 1));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(child, L"LogLevel", 1));
  EXPECT_FALSE(watch.TakeChanges()) << "sibling, parent and child changes reached a key watch";

  ASSERT_EQ(ERROR_SUCCESS, SetDword(logging, L"LogLevel", 15));
  EXPECT_TRUE(watch.TakeChanges());
  EXPECT_FALSE(watch.TakeChanges());
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(logging, L"LogLevel"));
  EXPECT_TRUE(watch.TakeChanges());
  Make(L"Logging\\NewChild");
  EXPECT_TRUE(watch.TakeChanges());
}

TEST_F(KeyWatchTest, FilterSelectsNameOrValueChanges) {
  HKEY key = Make(L"Settings");
  KeyWatch values;
  KeyWatch names;
  ASSERT_EQ(ERROR_SUCCESS, values.Start(key, true, REG_NOTIFY_CHANGE_LAST_SET));
  ASSERT_EQ(ERROR_SUCCESS, names.Start(key, true, REG_NOTIFY_CHANGE_NAME));
  Make(L"Settings\\Sub");
  EXPECT_FALSE(values.TakeChanges());
  EXPECT_TRUE(names.TakeChanges());
  ASSERT_EQ(ERROR_SUCCESS, SetDword(key, L"AffID", 7));
  EXPECT_TRUE(values.TakeChanges());
  EXPECT_FALSE(names.TakeChanges());
}

TEST_F(KeyWatchTest, SubtreeWatchFollowsKeysMadeAfterItStarted) {
  HKEY root = Make(L"Brackwater");
  HKEY sibling = Make(L"Other");
  KeyWatch watch;
  ASSERT_EQ(ERROR_SUCCESS, watch.Start(root, true, REG_NOTIFY_CHANGE_LAST_SET));

  // Made and written before the watch could add the new folder.
  HKEY deep = Make(L"Brackwater\\Logging\\BkwCore");
  ASSERT_EQ(ERROR_SUCCESS, SetDword(deep, L"LogLevel", 1));
  EXPECT_TRUE(watch.TakeChanges());
  // Written after: the watch now covers the new folders too.
  ASSERT_EQ(ERROR_SUCCESS, SetDword(deep, L"LogLevel", 2));
  EXPECT_TRUE(watch.TakeChanges());
  ASSERT_EQ(ERROR_SUCCESS, SetDword(sibling, L"LogLevel", 2));
  EXPECT_FALSE(watch.TakeChanges());
}

TEST_F(KeyWatchTest, DeletingTheWatchedKeyIsReported) {
  HKEY key = Make(L"Doomed");
  KeyWatch watch;
  ASSERT_EQ(ERROR_SUCCESS, watch.Start(key, false, REG_NOTIFY_CHANGE_LAST_SET));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(m_test.get(), L"Doomed"));
  EXPECT_TRUE(watch.TakeChanges());
  EXPECT_TRUE(watch.keyGone());
  EXPECT_EQ(WAIT_FAILED, watch.Wait(0));
  // The handle now names a deleted key.
  EXPECT_EQ(ERROR_KEY_DELETED, watch.Start(key, false, REG_NOTIFY_CHANGE_LAST_SET));
}

TEST_F(KeyWatchTest, WaitEndsOnChangeCancelOrTimeout) {
  HKEY key = Make(L"Waited");
  KeyWatch watch;
  ASSERT_EQ(ERROR_SUCCESS, watch.Start(key, false, REG_NOTIFY_CHANGE_LAST_SET));
  EXPECT_EQ(WAIT_TIMEOUT, watch.Wait(0));
  platform::UniqueFd cancel(eventfd(1, EFD_CLOEXEC));
  EXPECT_EQ(WAIT_OBJECT_0 + 1, watch.Wait(INFINITE, cancel.Get()));
  cancel.Reset();
  ASSERT_EQ(ERROR_SUCCESS, SetDword(key, L"v", 1));
  EXPECT_EQ(WAIT_OBJECT_0, watch.Wait(INFINITE));
  HKEY readOnly = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(m_test.get(), L"Waited", 0, KEY_QUERY_VALUE, &readOnly));
  EXPECT_EQ(ERROR_ACCESS_DENIED, watch.Start(readOnly, false, REG_NOTIFY_CHANGE_LAST_SET));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, watch.Start(key, false, 0x40));
  RegCloseKey(readOnly);
}

TEST_F(KeyWatchTest, AsynchronousNotificationSignalsOnceAndOnClose) {
  HKEY key = Make(L"Async");
  platform::Event event(platform::Event::Kind::Auto);
  ASSERT_EQ(ERROR_SUCCESS,
            RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, &event, TRUE));
  EXPECT_EQ(WAIT_TIMEOUT, event.Wait(0));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(key, L"v", 1));
  EXPECT_EQ(WAIT_OBJECT_0, event.Wait(10000));
  // One-shot: a second change without a new request signals nothing.
  ASSERT_EQ(ERROR_SUCCESS, SetDword(key, L"v", 2));
  EXPECT_EQ(WAIT_TIMEOUT, event.Wait(50));

  // Closing the key ends a pending request and signals it.
  HKEY other = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(m_test.get(), L"Async", 0, KEY_NOTIFY, &other));
  platform::UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_EQ(ERROR_SUCCESS,
            RegNotifyChangeKeyValueFd(other, FALSE, REG_NOTIFY_CHANGE_NAME, fd.Get(), TRUE));
  // The caller may close its descriptor at once; the request keeps its own copy.
  platform::UniqueFd kept(dup(fd.Get()));
  fd.Reset();
  ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(other));
  std::uint64_t count = 0;
  EXPECT_EQ(static_cast<ssize_t>(sizeof count), read(kept.Get(), &count, sizeof count));
  kept.Reset();
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegNotifyChangeKeyValueFd(key, FALSE, REG_NOTIFY_CHANGE_NAME, -1, TRUE));
}

TEST_F(KeyWatchTest, SynchronousNotificationBlocksUntilAChange) {
  HKEY key = Make(L"Sync");
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    // Keeps writing until the waiter has seen a change, so the test does not
    // depend on which thread runs first.
    HKEY w = nullptr;
    RegOpenKeyExW(m_test.get(), L"Sync", 0, KEY_SET_VALUE, &w);
    for (DWORD i = 0; !returned.load(); ++i) {
      SetDword(w, L"v", i);
      usleep(1000);
    }
    RegCloseKey(w);
  });
  EXPECT_EQ(ERROR_SUCCESS,
            RegNotifyChangeKeyValueFd(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, -1, FALSE));
  returned = true;
  writer.join();
}

}  // namespace
