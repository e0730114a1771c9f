// CMailPortCounter: hands out the proxies' listen ports. Two process-wide
// counters (POP3 from 5100, SMTP from 5600) give every listener a new port,
// so a user's proxy moves to new ports at each re-initialisation. Each
// counter stays within its own range and wraps inside it, so the two never
// meet, and it never gives port 0. Any thread may take a port.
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

 private:
  std::mutex m_lock;
  const std::uint16_t m_first;
  const std::uint16_t m_last;
  std::uint16_t m_next;
};

inline constexpr std::uint16_t kFirstPop3Port = 5100;
inline constexpr std::uint16_t kFirstSmtpPort = 5600;

// The process-wide counters: POP3 5100..5599, SMTP 5600..65535.
CMailPortCounter& Pop3PortCounter();
CMailPortCounter& SmtpPortCounter();

}  // namespace core::service::mail
