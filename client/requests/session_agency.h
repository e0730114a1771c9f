// The categorisation server of the logged-in user's session: the road that
// the URL decision's categoriser and the usage log's "LOG" lines take. The
// server, port and backups come from the login reply (Session_GetAgency*);
// the user's own name and password log in. A new login with another server
// gets a new connection; a server that cannot be reached gives way to the
// session's next backup.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/requests/agency_comms.h"
#include "client/requests/category_cache.h"

namespace client::requests {

class SessionAgencyComms final : public CategorizationComms {
 public:
  explicit SessionAgencyComms(int timeoutMs = AgencyComms::kDefaultTimeoutMs) : m_timeoutMs(timeoutMs) {}

  bool Connect(Deadline deadline) override;
  bool Query(const std::wstring& url, std::wstring& reply, Deadline deadline) override;
  void Drop() override;
  // A usage-log line to the server on the open connection; false without one.
  bool SendLog(const std::wstring& line);
  // The connection as it is, or none; never connects.
  std::shared_ptr<AgencyComms> PeekComms();
  // The communications wizard's test of a server (AgencyComms::TestConnect):
  // false while the session's connection is logged in.
  bool TestConnect(const std::string& address, std::uint16_t port);

 private:
  // The connection for the session's server now; a new one when the
  // server changed. Held by the caller while it talks, so another thread's
  // change never frees it in use.
  std::shared_ptr<AgencyComms> Current();

  int m_timeoutMs;
  std::mutex m_lock;
  std::shared_ptr<AgencyComms> m_comms;
  std::string m_server;
  std::uint16_t m_port = 0;
};

// The process's connection to the session's categorisation server.
SessionAgencyComms& GetSessionAgencyComms();

// Makes the URL decision categorise through the session's server and the
// process's category cache.
void InstallSessionCategorizer();

// A page's categories from the cache or the session's server, giving up at
// `deadline`; none when they could not be had. Takes no session lock for
// the exchange (the session's decisions ask it between their rounds).
std::optional<std::uint64_t> CategorizePage(const std::wstring& url, CategorizationComms::Deadline deadline);

}  // namespace client::requests
