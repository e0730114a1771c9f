// SSLSiteIdentity: names for the remote addresses of a user's encrypted
// connections. The core cannot read encrypted traffic, but the user's rules
// name sites; so the name is taken from the server's certificate, fetched
// once per address and kept for the life of the user's filter. It also
// decides whether a named site is the search engine's encrypted search, and
// where such a connection is sent instead.
//
// A fetch holds no thread of the caller's: the certificates are read on a
// loop of the identity's own (platform/tls/certificate_fetcher.h), and a
// name is handed to its askers when it comes. Askers of one name while it
// is fetched share that fetch. A fetch that fails is remembered for a while
// as a name is (SSLSiteOptions::failureKept): the address stands for the
// name meanwhile, and no connection waits for that server again until then.
//
// Threads: the firewall engine's callback threads and the user's decision
// worker call in, several at a time. One lock guards the names and the
// search settings; it is never held while a certificate is fetched, a host
// looked up or an asker called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/sslsite/search_engine_hosts.h"
#include "platform/tls/certificate_fetcher.h"
#include "platform/tls/server_certificate.h"

namespace core::service {

struct SSLSiteOptions {
  using Clock = std::chrono::steady_clock;
  // Each fetch's bounds: 5 s to connect, then 5 s for the handshake.
  platform::tls::FetchLimits limits;
  // How long a failed fetch is remembered.
  Clock::duration failureKept = std::chrono::minutes(1);
  // Where that time is read (tests: a clock of their own); empty: Clock.
  std::function<Clock::time_point()> now;
};

class SSLSiteIdentity {
 public:
  // Gives a name to whoever asked for it (see GetSiteName).
  using NameDone = std::function<void(std::wstring name)>;
  // The end of a fetch: the certificate's name, or none.
  using FetchDone = std::function<void(std::optional<std::wstring> name)>;
  // Fetches the certificate name of the server at `address`:`port` for
  // `serverName` (none when empty) and calls `done` exactly once, on any
  // thread, perhaps before it returns.
  using SiteFetcher = std::function<void(const std::wstring& address, std::uint16_t port,
                                         const std::string& serverName, FetchDone done)>;
  // A fetch that gives its name as it returns (tests and tools, whose names
  // come from a table), run on the thread that asks first. A NameFetcher
  // is asked about port 443 without a server name only.
  using NameFetcher = std::function<std::optional<std::wstring>(const std::wstring& address)>;
  using WaitedSiteFetcher = std::function<std::optional<std::wstring>(
      const std::wstring& address, std::uint16_t port, const std::string& serverName)>;

  // Names fetched from the servers themselves, on the identity's own loop.
  SSLSiteIdentity();
  explicit SSLSiteIdentity(SSLSiteOptions options);
  // Names fetched through `fetcher` (an empty one has none to give).
  explicit SSLSiteIdentity(SiteFetcher fetcher, SSLSiteOptions options = {});
  explicit SSLSiteIdentity(NameFetcher fetcher, SSLSiteOptions options = {});
  explicit SSLSiteIdentity(WaitedSiteFetcher fetcher, SSLSiteOptions options = {});
  // Stop().
  ~SSLSiteIdentity();
  SSLSiteIdentity(const SSLSiteIdentity&) = delete;
  SSLSiteIdentity& operator=(const SSLSiteIdentity&) = delete;

  // `done` gets the site name of the server at `address`:`port` for
  // `serverName` (none when empty) exactly once: its kept certificate name,
  // or the address itself while a failed fetch of it is remembered, at
  // once (on this thread, before the call returns); else, when the fetch
  // (which other askers of the name share) ends, on the thread it ends on:
  // the name when it is not empty (then kept), else the address. Names are
  // kept per address, port and name, and never dropped or refreshed before
  // ClearCache; their number is not bounded: one per address the user
  // reached over TLS.
  void GetSiteName(std::wstring_view address, std::uint16_t port, std::string_view serverName, NameDone done);
  // The same, waited for: for a caller that may block.
  std::wstring GetSiteName(std::wstring_view address, std::uint16_t port, std::string_view serverName);
  // The same for port 443 without a server name.
  std::wstring GetSiteName(std::wstring_view address);

  // True, with `address` and `port` (always 443) set, when `name` contains
  // the search engine's web host or static-content domain (ignoring case, as
  // host names do). The no-SSL search host's address is looked up on first
  // need and kept once found; while it cannot be found the target address is
  // empty (and the answer still true), and the next call looks again. The
  // host settings are read on the first call and kept. False, outputs
  // untouched, for any other name.
  bool GetNoSSLSearchTarget(std::wstring_view name, std::wstring& address, std::uint16_t& port);

  // Forgets every kept name and failure. A fetch under way still gives its
  // askers its name, which is then kept.
  void ClearCache();
  // Ends the fetches under way (their askers get the address, on this
  // thread) and the loop they run on; later fetches end at once so. Not
  // from an asker's callback.
  void Stop();

 private:
  using Clock = SSLSiteOptions::Clock;
  struct Entry {
    enum class State { kFetching, kNamed, kFailed } state = State::kFetching;
    std::wstring name;           // kNamed
    Clock::time_point retryAt;   // kFailed: fetched again from then on
    std::vector<NameDone> askers;  // kFetching
  };

  Clock::time_point Now() const { return m_options.now ? m_options.now() : Clock::now(); }
  // A fetch of `key` ended: its askers get the name or the address.
  void Fetched(const std::wstring& key, const std::wstring& address, std::optional<std::wstring> name);
  // With the lock held: forgets the failures whose time is over, once
  // their number has doubled since the last time.
  void ForgetOldFailures(Clock::time_point now);

  const SSLSiteOptions m_options;
  platform::tls::CertificateFetcher m_certificates;  // used by the default fetcher only
  const SiteFetcher m_fetcher;
  std::mutex m_lock;  // m_names, m_failures, m_sweepAt, m_hosts, m_noSSLSearchAddress
  std::map<std::wstring, Entry, std::less<>> m_names;
  std::size_t m_failures = 0;
  std::size_t m_sweepAt = 64;
  std::optional<SearchEngineHosts> m_hosts;
  std::wstring m_noSSLSearchAddress;
};

}  // namespace core::service
