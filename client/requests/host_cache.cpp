#include "client/requests/host_cache.h"

#include "client/server/certificate_fetch.h"

namespace client::requests {

CHostCache::CHostCache(Fetch fetch) : m_fetch(std::move(fetch)) {
  if (!m_fetch) m_fetch = [](std::wstring_view address) { return server::FetchServerCertificate(address); };
}

void CHostCache::ResolveURL(usagelog::CUrlRecord& url) {
  const std::wstring key = url.ip;
  std::wstring host;
  bool known = false;
  {
    std::lock_guard hold(m_lock);
    if (const auto found = m_hosts.find(key); found != m_hosts.end()) {
      host = found->second;
      known = true;
    }
  }
  if (!known) {
    // The probe may take seconds; no other lookup waits for it.
    const common::text::CTextLines certificate = m_fetch(key);
    std::lock_guard hold(m_lock);
    if (certificate.IsEmpty()) {
      m_hosts[key] = kHostCacheError;
      return;
    }
    host = certificate.GetLineBeforeIssuer();
    if (m_hosts.size() > kHostCacheLimit) m_hosts.clear();
    m_hosts[key] = host;
  }
  if (host.empty() || host == kHostCacheError) return;

  usagelog::CUrlRecord named(L"https://" + host);
  named.ip = url.ip;
  if (const std::size_t at = url.raw.find(url.ip); !url.ip.empty() && at != std::wstring::npos) {
    named.raw = L"https://" + host + url.raw.substr(at + url.ip.size());
  }
  url = std::move(named);
}

void CHostCache::Clear() {
  std::lock_guard hold(m_lock);
  m_hosts.clear();
}

std::size_t CHostCache::Size() const {
  std::lock_guard hold(m_lock);
  return m_hosts.size();
}

std::wstring CertificateUrlOf(CHostCache& cache, const std::wstring& address) {
  usagelog::CUrlRecord url;
  url.ip = address;
  cache.ResolveURL(url);
  return url.raw;
}

CHostCache& GetHostCache() {
  static CHostCache* cache = new CHostCache();  // request threads may outlive main
  return *cache;
}

}  // namespace client::requests
