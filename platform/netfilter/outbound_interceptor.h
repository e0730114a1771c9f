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
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netfilter/connect_recorder.h"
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
  // Whether the owners of connections are taken from the kernel's notes of
  // each connect (ConnectRecorder, attached at the cgroup2 root while the
  // interceptor runs) where it can be loaded, before any look through
  // /proc. Where it cannot (no BPF, no cgroup2, not the initial
  // namespaces), or when false, owners are looked for through /proc alone;
  // `relay.connect_records`, when set, is used as it is.
  bool note_connects = true;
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
  // Whether the running interceptor's relay takes owners from the kernel's
  // connect notes.
  bool notes_connects() const;

 private:
  // Through the relay's log (RelayOptions::log), else syslog.
  void Log(const std::string& line) const;

  mutable std::mutex m_mutex;
  TcpRelay m_relay;
  RedirectTable m_table;
  RedirectRules m_rules;
  std::shared_ptr<const ConnectRecords> m_connectRecords;
  std::function<void(std::string_view)> m_log;  // the relay's
  bool m_running = false;
};

}  // namespace platform::netfilter
