// Helpers shared by the worker tests: a fixture that fails a test which
// leaves a thread behind, and a recording worker.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread/tick_count.h"

namespace worker_test {

inline int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Every test must end with as many threads as it began with. A thread that
// was detached may need a moment to finish; one that never ends fails.
class NoThreadLeft : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some sanitizers start a helper thread of their own with the first
    // thread of the program; let that happen before counting.
    static const bool warmedUp = [] {
      std::thread([] {}).join();
      return true;
    }();
    (void)warmedUp;
    m_before = ThreadCount();
  }
  void TearDown() override {
    for (int i = 0; i < 2000 && ThreadCount() != m_before; ++i) platform::Sleep(1);
    EXPECT_EQ(ThreadCount(), m_before) << "a thread was left behind";
  }

 private:
  int m_before = 0;
};

// Steps in the order the worker ran them: W DoWork, T OnTimeout, S OnSignal.
class StepLog {
 public:
  void Add(char step) {
    std::lock_guard lock(m_mutex);
    m_log += step;
  }
  std::string Text() const {
    std::lock_guard lock(m_mutex);
    return m_log;
  }
  int Count(char step) const {
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (char c : m_log) n += c == step;
    return n;
  }

 private:
  mutable std::mutex m_mutex;
  std::string m_log;
};

// What a scripted step does; empty means "return true".
using Step = std::function<bool()>;

}  // namespace worker_test
