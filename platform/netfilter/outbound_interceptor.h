// Puts the relay in the path of filtered users' outbound TCP: starts a
// TcpRelay, then installs the redirect table for its port; at the stop,
// removes the table, then stops the relay. In that order no redirected
// connection ever meets a closed port, and a table left by a crashed run is
// replaced at the next start.
//
// Needs root (CAP_NET_ADMIN for nftables and SO_MARK).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netfilter/redirect_table.h"
#include "platform/netfilter/relay_handler.h"
#include "platform/netfilter/relay_options.h"
#include "platform/netfilter/tcp_relay.h"

namespace platform::netfilter {

struct InterceptorConfig {
  RelayOptions relay;
  std::string table_name = "kinshield";
  // The filtered uids; empty: every ordinary user (UID_MIN..UID_MAX of
  // `login_defs`). Uids outside that range are refused.
  std::vector<std::uint32_t> uids;
  std::filesystem::path login_defs = "/etc/login.defs";
};

class OutboundInterceptor {
 public:
  // `handler` must outlive the interceptor's run.
  explicit OutboundInterceptor(RelayHandler* handler);
  // Stops.
  ~OutboundInterceptor();
  OutboundInterceptor(const OutboundInterceptor&) = delete;
  OutboundInterceptor& operator=(const OutboundInterceptor&) = delete;

  // False with `error`, and nothing left running or installed, when the
  // relay cannot listen or the table cannot be installed.
  bool Start(const InterceptorConfig& config, std::string* error = nullptr);
  // Changes the filtered uids of a running interceptor in one transaction;
  // connections already relayed go on. Empty: every ordinary user.
  bool SetFilteredUids(const std::vector<std::uint32_t>& uids, std::string* error = nullptr);
  void Stop();

  // The relay, for the handler's ResolveConnect, ResolveData and Reset.
  TcpRelay& relay() { return m_relay; }
  bool running() const;
  // True when the kernel removes the table by itself if the process dies.
  bool table_owned() const { return m_table.owned(); }

 private:
  mutable std::mutex m_mutex;
  TcpRelay m_relay;
  RedirectTable m_table;
  RedirectRules m_rules;
  bool m_running = false;
};

}  // namespace platform::netfilter
