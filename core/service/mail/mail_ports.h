// CMailPortCounter: hands out the proxies' listen ports. Two process-wide
// counters give every listener a new port, so a user's proxy moves to new
// ports at each re-initialisation. Each counter stays within its own range
// and wraps inside it, so the two never meet, and it never gives port 0.
// Any thread may take a port.
//
// The ranges lie below 1024, where only a privileged program may bind: a
// user who took a proxy's port before the core would receive the mail
// connections the core sends there. No peer reads these numbers (the filter
// asks the proxy for its ports), and the ranges hold no port that a service
// of a Linux host is known to use.
#pragma once

#include <cstdint>
#include <mutex>

namespace core::service::mail {

class CMailPortCounter {
 public:
  // Ports `first` .. `last`, starting at `first`.
  CMailPortCounter(std::uint16_t first, std::uint16_t last) : m_first(first), m_last(last), m_next(first) {}
  // The next port of the range; the counter moves on whether or not the
  // port can be bound.
  std::uint16_t Take();
  // How many ports the range holds.
  std::uint32_t Size() const { return static_cast<std::uint32_t>(m_last) - m_first + 1; }

 private:
  std::mutex m_lock;
  const std::uint16_t m_first;
  const std::uint16_t m_last;
  std::uint16_t m_next;
};

inline constexpr std::uint16_t kFirstPop3Port = 221;
inline constexpr std::uint16_t kLastPop3Port = 280;
inline constexpr std::uint16_t kFirstSmtpPort = 281;
inline constexpr std::uint16_t kLastSmtpPort = 340;

// The process-wide counters: POP3 221..280, SMTP 281..340.
CMailPortCounter& Pop3PortCounter();
CMailPortCounter& SmtpPortCounter();

}  // namespace core::service::mail
