// The table of ways past the filter, tried as the filtered user would: each
// row is a request (raw bytes on one connection, or curl for TLS and a
// proxy) aimed at a real origin server, nginx or a small Python server, over
// IPv4 and [::1]. Each row must never reach its origin with the blocked
// request, never bring the blocked page back, and end as the row says: our
// denied answer, or a reset.
//
// The origins are started once per test program, as root, inside the test's
// network namespace: nginx (plain HTTP with a default site and the virtual
// host of the blocked site; TLS on 8443 and 443 whose default certificate
// names another site) and tests/e2e/origins/origin_server.py (every method,
// and a CONNECT proxy on 3128).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/core_e2e_support.h"

namespace e2e {

enum class HoleOrigin { Nginx, Python, Both };
enum class HoleEnd {
  Denied,  // our denied answer comes back
  Reset,   // nothing of the origin's: the connection ends
};

struct HoleRow {
  const char* what;
  HoleOrigin origin;
  // Raw: the parts written on one connection, one write each ({H}: the
  // Host header's value; {M}: the row's marker, in the blocked request's
  // target). Empty for a curl row.
  std::vector<std::string> parts;
  // A curl row: its arguments after "curl -s -k -i" ({A}: the address,
  // bracketed for IPv6; {A443}: where port 443 is served; {M}: the marker).
  std::vector<std::string> curl;
  HoleEnd end;
};

// The origins, where they listen (loopback, IPv4 and [::1]), for as long as
// this object lives.
class HoleOrigins {
 public:
  static constexpr std::uint16_t kNginxPort = 8081;
  static constexpr std::uint16_t kTlsPort = 8443;
  static constexpr std::uint16_t kPythonPort = 8082;
  static constexpr std::uint16_t kProxyPort = 3128;
  // Where nginx serves TLS on 443 over IPv4 (and [::1]).
  static constexpr const char* kAddress443 = "127.0.0.2";

  // Starts both (in the installation's namespace); `with443`: nginx serves
  // TLS on 443 too (another test's service may hold that port). `skip`
  // says why they cannot run.
  explicit HoleOrigins(bool with443);
  ~HoleOrigins();
  HoleOrigins(const HoleOrigins&) = delete;
  HoleOrigins& operator=(const HoleOrigins&) = delete;

  const std::string& skip() const { return m_skip; }
  const fs::path& nginxLog() const { return m_nginxLog; }
  const fs::path& pythonLog() const { return m_pythonLog; }

 private:
  std::string m_skip;
  fs::path m_nginxLog;
  fs::path m_pythonLog;
  std::unique_ptr<Background> m_nginx;
  std::unique_ptr<Background> m_python;
};

// The rows every road runs, for a blocked site named `blockedHost` (the
// fake client blocks "blocked.test" and any "/blocked.html"; ksd blocks the
// sites of a category). `byHostOnly`: the client blocks by host name only,
// so rows that need a blocked path, TLS or 443 are left out.
std::vector<HoleRow> HoleRows(const std::string& blockedHost, bool byHostOnly = false, bool with443 = true);

// Runs `row` as `uid` over IPv4 and [::1]; `marker` makes its blocked
// request known in the origins' logs. `hostHeader` is the {H} of the raw
// rows (empty: the origin's own address and port). Failures are the test's.
void RunHoleRow(std::uint32_t uid, const HoleOrigins& origins, const HoleRow& row, const std::string& marker,
                const std::string& hostHeader = {});

}  // namespace e2e
