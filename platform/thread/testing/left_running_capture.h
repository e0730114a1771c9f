// For tests that destroy a thread's object on purpose while the thread runs:
// while a capture lives, reports of threads left running are collected here
// rather than handed to the installed handler (the test kit's fails the test).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/thread/thread_left_running.h"

namespace platform::testing {

class LeftRunningCapture {
 public:
  LeftRunningCapture() {
    std::lock_guard guard(Lock());
    Reports().clear();
    m_previous = SetThreadLeftRunningHandler(&Record);
  }
  ~LeftRunningCapture() { SetThreadLeftRunningHandler(m_previous); }
  LeftRunningCapture(const LeftRunningCapture&) = delete;
  LeftRunningCapture& operator=(const LeftRunningCapture&) = delete;

  // The class names reported so far, in order.
  std::vector<std::string> Names() const {
    std::lock_guard guard(Lock());
    return Reports();
  }

 private:
  static void Record(const char* className, DWORD) {
    std::lock_guard guard(Lock());
    Reports().push_back(className);
  }
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Reports() {
    static std::vector<std::string> reports;
    return reports;
  }

  ThreadLeftRunningHandler m_previous = nullptr;
};

}  // namespace platform::testing
