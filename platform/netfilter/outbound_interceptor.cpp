#include "platform/netfilter/outbound_interceptor.h"

namespace platform::netfilter {

OutboundInterceptor::OutboundInterceptor(RelayHandler* handler) : m_relay(handler, RelayOptions{}) {}

OutboundInterceptor::~OutboundInterceptor() { Stop(); }

bool OutboundInterceptor::Start(const InterceptorConfig& config, std::string* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_running) {
    if (error != nullptr) *error = "the interceptor is running already";
    return false;
  }
  RedirectRules rules;
  rules.table_name = config.table_name;
  rules.bypass_mark = config.relay.upstream_mark;
  rules.ordinary_users = ReadLoginDefsUidRange(config.login_defs);
  rules.uids = config.uids;
  rules.relay_port = 1;  // the real one is known once the relay listens
  const std::string invalid = ValidateRedirectRules(rules);
  if (!invalid.empty()) {
    if (error != nullptr) *error = invalid;
    return false;
  }

  m_relay.Configure(config.relay);
  if (!m_relay.Start(error)) return false;
  rules.relay_port = m_relay.port();
  rules.redirect_ipv6 = m_relay.listening_ipv6();
  if (!m_table.Install(rules, error)) {
    m_relay.Stop();
    return false;
  }
  m_rules = rules;
  m_running = true;
  return true;
}

bool OutboundInterceptor::SetFilteredUids(const std::vector<std::uint32_t>& uids, std::string* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_running) {
    if (error != nullptr) *error = "the interceptor is not running";
    return false;
  }
  RedirectRules rules = m_rules;
  rules.uids = uids;
  if (!m_table.Install(rules, error)) return false;
  m_rules = rules;
  return true;
}

void OutboundInterceptor::Stop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_running) return;
  m_table.Remove();
  m_relay.Stop();
  m_running = false;
}

bool OutboundInterceptor::running() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_running;
}

}  // namespace platform::netfilter
