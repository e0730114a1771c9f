// SSLSiteIdentity: names for the remote addresses of a user's encrypted
// connections. The core cannot read encrypted traffic, but the user's rules
// name sites; so the name is taken from the server's certificate, fetched
// once per address and kept for the life of the user's filter. It also
// decides whether a named site is the search engine's encrypted search, and
// where such a connection is sent instead.
//
// Threads: the firewall engine's callback threads call in several at a time.
// One lock guards the names and the search settings, and it is never held
// while a certificate is fetched or a host looked up, so one slow server
// holds up only the connection that asked about it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/service/sslsite/search_engine_hosts.h"

namespace core::service {

class SSLSiteIdentity {
 public:
  // The certificate name of an address, or none when there is none to be
  // had.
  using NameFetcher = std::function<std::optional<std::wstring>(const std::wstring& address)>;
  // The same for a port and the server name the handshake asks for (empty:
  // none).
  using SiteFetcher = std::function<std::optional<std::wstring>(const std::wstring& address, std::uint16_t port,
                                                                const std::string& serverName)>;

  // Fetches names from port 443 (FetchCertificateSubject with its defaults).
  SSLSiteIdentity();
  // Fetches names through `fetcher` (tests: their own server, short bounds).
  // Fetches names through `fetcher` (tests: their own server, short bounds);
  // it is asked about port 443 without a server name only.
  explicit SSLSiteIdentity(NameFetcher fetcher);
  explicit SSLSiteIdentity(SiteFetcher fetcher);
  ~SSLSiteIdentity();
  SSLSiteIdentity(const SSLSiteIdentity&) = delete;
  SSLSiteIdentity& operator=(const SSLSiteIdentity&) = delete;

  // The kept certificate name of `address`; else a fetched one, which is kept
  // when it is not empty; else the address itself (nothing kept, so the next
  // call fetches again). Names are never dropped or refreshed before
  // ClearCache, and their number is not bounded: one per address the user
  // reached over TLS.
  std::wstring GetSiteName(std::wstring_view address);
  // The same for the certificate the server at `address`:`port` gives for
  // `serverName` (none when empty); kept per address, port and name.
  std::wstring GetSiteName(std::wstring_view address, std::uint16_t port, std::string_view serverName);

  // True, with `address` and `port` (always 443) set, when `name` contains
  // the search engine's web host or static-content domain (ignoring case, as
  // host names do). The no-SSL search host's address is looked up on first
  // need and kept once found; while it cannot be found the target address is
  // empty (and the answer still true), and the next call looks again. The
  // host settings are read on the first call and kept. False, outputs
  // untouched, for any other name.
  bool GetNoSSLSearchTarget(std::wstring_view name, std::wstring& address, std::uint16_t& port);

  // Forgets every kept name.
  void ClearCache();

 private:
  const SiteFetcher m_fetcher;
  std::mutex m_lock;  // m_names, m_hosts, m_noSSLSearchAddress
  std::map<std::wstring, std::wstring, std::less<>> m_names;
  std::optional<SearchEngineHosts> m_hosts;
  std::wstring m_noSSLSearchAddress;
};

}  // namespace core::service
