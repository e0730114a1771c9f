// Sockets on 127.0.0.1 for the stand-in servers that tests run in their own
// process: nothing here ever reaches beyond the loopback interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"

namespace platform::http::testing {

// An open descriptor, closed with the object (the stand-in servers' name
// for a UniqueFd).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}

  int get() const { return m_fd.Get(); }
  [[nodiscard]] int release() { return m_fd.Release(); }
  explicit operator bool() const { return m_fd.Valid(); }

 private:
  platform::UniqueFd m_fd;
};

// A listening socket on 127.0.0.1 with a port the kernel picks; `port` is set.
Fd ListenOnLoopback(std::uint16_t& port);

// A port on 127.0.0.1 that nobody listens on (bound once, then closed).
std::uint16_t UnusedLoopbackPort();

// Connects to 127.0.0.1:port; an empty Fd on failure.
Fd ConnectToLoopback(std::uint16_t port);

// Waits until `fd` is readable or `wake` (may be -1) is readable, at most
// `timeout`. True only when `fd` is readable.
bool WaitReadable(int fd, int wake, std::chrono::milliseconds timeout);

// Writes every byte (MSG_NOSIGNAL); false when the peer went away.
bool SendAll(int fd, std::string_view bytes);

// One read of at most `max` bytes appended to `out`; the count read, 0 at
// the peer's end, -1 on error.
long ReceiveSome(int fd, std::string& out, std::size_t max = 4096);

// A pipe whose read end wakes a server thread's waits when written to.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return m_read.Get(); }
  void Wake();

 private:
  platform::UniqueFd m_read;
  platform::UniqueFd m_write;
};

}  // namespace platform::http::testing
