#include "platform/netfilter/outbound_interceptor.h"

#include <syslog.h>

#include <string>
#include <utility>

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

  RelayOptions relay = config.relay;
  if (config.note_connects && relay.connect_records == nullptr) {
    std::string why;
    relay.connect_records = ConnectRecorder::AttachAtRoot(&why);
    if (relay.connect_records == nullptr) {
      m_log = relay.log;
      Log("connections' owners are looked for through /proc alone: " + why);
    }
  }
  m_connectRecords = relay.connect_records;
  m_log = relay.log;
  if (m_connectRecords != nullptr) Log("connections' owners are taken from the kernel's notes of each connect");
  m_relay.Configure(std::move(relay));
  if (!m_relay.Start(error)) {
    m_connectRecords.reset();
    return false;
  }
  rules.relay_port = m_relay.port();
  rules.redirect_ipv6 = m_relay.listening_ipv6();
  if (!m_table.Install(rules, error)) {
    m_relay.Stop();
    m_connectRecords.reset();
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
  const RelayStats stats = m_relay.stats();
  m_relay.Stop();
  if (m_connectRecords != nullptr) {
    Log(std::to_string(stats.owners_noted) + " of " + std::to_string(stats.accepted) +
        " connections' owners were taken from connect notes");
  }
  // The relay held its own reference until it stopped: the program is
  // detached here.
  m_relay.Configure(RelayOptions{});
  m_connectRecords.reset();
  m_running = false;
}

void OutboundInterceptor::Log(const std::string& line) const {
  if (m_log) {
    m_log(line);
  } else {
    syslog(LOG_NOTICE, "relay: %s", line.c_str());
  }
}

bool OutboundInterceptor::notes_connects() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_running && m_connectRecords != nullptr;
}

bool OutboundInterceptor::running() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_running;
}

}  // namespace platform::netfilter
