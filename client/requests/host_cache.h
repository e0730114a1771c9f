// The host names behind "https://<address>" URLs: the name a server's
// certificate claims, read once per address and kept, so the overrides and
// the categories judge the site rather than its address.
//
// At most 200 names are kept; the next new one empties the cache first. An
// address whose certificate could not be read is kept as "ERROR" and not
// asked again until the cache is emptied (which each rebuild of a user's
// URL settings does).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/usagelog/url_record.h"
#include "common/text/text_lines.h"

namespace client::requests {

inline constexpr std::size_t kHostCacheLimit = 200;
inline constexpr const wchar_t* kHostCacheError = L"ERROR";

class CHostCache {
 public:
  // The certificate's lines of the server at an address (empty when none).
  using Fetch = std::function<common::text::CTextLines(std::wstring_view address)>;
  // Default: the certificate probe of client/server.
  explicit CHostCache(Fetch fetch = {});

  // Rewrites `url` (an https URL given by an address, whose `ip` is the key)
  // to "https://<host>" and the rest of its text after the address; it
  // keeps its `ip`. Unchanged when no name is known.
  void ResolveURL(usagelog::CUrlRecord& url);
  void Clear();
  std::size_t Size() const;

 private:
  Fetch m_fetch;
  mutable std::mutex m_lock;
  std::unordered_map<std::wstring, std::wstring> m_hosts;
};

// The process-wide cache.
CHostCache& GetHostCache();

// "https://" and the host name that the server at `address` claims in its
// certificate, through `cache` (an empty record keyed by the address, as the
// encrypted-search check asks): the server is probed once per address, a
// failed probe included. Empty when no name is known.
std::wstring CertificateUrlOf(CHostCache& cache, const std::wstring& address);

}  // namespace client::requests
