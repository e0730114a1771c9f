#include "core/service/mail/mail_ports.h"

namespace core::service::mail {

std::uint16_t CMailPortCounter::Take() {
  std::lock_guard guard(m_lock);
  const std::uint16_t port = m_next;
  m_next = port >= m_last ? m_first : static_cast<std::uint16_t>(port + 1);
  return port;
}

CMailPortCounter& Pop3PortCounter() {
  static CMailPortCounter counter(kFirstPop3Port, kLastPop3Port);
  return counter;
}

CMailPortCounter& SmtpPortCounter() {
  static CMailPortCounter counter(kFirstSmtpPort, kLastSmtpPort);
  return counter;
}

}  // namespace core::service::mail
