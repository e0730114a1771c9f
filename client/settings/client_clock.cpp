#include "client/settings/client_clock.h"

#include "platform/sysinfo/boot_clock.h"

namespace client::settings {
namespace {
constexpr std::uint64_t kResyncSeconds = 86400;
}

ClientClock::ClientClock(Source source)
    : m_source(source ? std::move(source) : Source(&platform::sysinfo::BootClockSeconds)) {
  m_anchor = m_lastSyncAttempt = m_source();
}

void ClientClock::Set(std::uint32_t seconds) {
  m_base = seconds;
  m_anchor = m_source();
}

std::uint32_t ClientClock::Get() { return static_cast<std::uint32_t>(m_base + (m_source() - m_anchor)); }

bool ClientClock::Resync(const Sync& sync) {
  m_lastSyncAttempt = m_source();
  std::uint32_t server = 0;
  if (!sync || !sync(server) || server == 0) return false;
  Set(server);
  return true;
}

void ClientClock::ResyncWhenDue(const Sync& sync) {
  if (m_source() - m_lastSyncAttempt > kResyncSeconds) Resync(sync);
}

}  // namespace client::settings
