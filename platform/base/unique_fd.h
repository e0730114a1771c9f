// UniqueFd: sole owner of a file descriptor, closed when the owner goes.
// Move-only; `Release` hands the descriptor on without closing it.
#pragma once

#include <unistd.h>

#include <utility>

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing; -1 is left behind.
  [[nodiscard]] int Release() { return std::exchange(m_fd, -1); }
  // Closes what is held and takes `fd`.
  void Reset(int fd = -1) {
    const int old = std::exchange(m_fd, fd);
    // A close that fails with EINTR has still released the descriptor on
    // Linux; retrying could close a descriptor another thread just got.
    if (old >= 0) ::close(old);
  }

 private:
  int m_fd = -1;
};

}  // namespace platform
