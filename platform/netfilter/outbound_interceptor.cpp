#include "platform/netfilter/outbound_interceptor.h"

namespace platform::netfilter {

OutboundInterceptor::OutboundInterceptor(RelayHandler* handler) : relay_(handler, RelayOptions{}) {}

OutboundInterceptor::~OutboundInterceptor() { Stop(); }

bool OutboundInterceptor::Start(const InterceptorConfig& config, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) {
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

  relay_.Configure(config.relay);
  if (!relay_.Start(error)) return false;
  rules.relay_port = relay_.port();
  rules.redirect_ipv6 = relay_.listening_ipv6();
  if (!table_.Install(rules, error)) {
    relay_.Stop();
    return false;
  }
  rules_ = rules;
  running_ = true;
  return true;
}

bool OutboundInterceptor::SetFilteredUids(const std::vector<std::uint32_t>& uids, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) {
    if (error != nullptr) *error = "the interceptor is not running";
    return false;
  }
  RedirectRules rules = rules_;
  rules.uids = uids;
  if (!table_.Install(rules, error)) return false;
  rules_ = rules;
  return true;
}

void OutboundInterceptor::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return;
  table_.Remove();
  relay_.Stop();
  running_ = false;
}

bool OutboundInterceptor::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

}  // namespace platform::netfilter
