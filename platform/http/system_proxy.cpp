#include "platform/http/system_proxy.h"

#include <proxy.h>

#include <memory>

namespace platform::http {
namespace {

struct FactoryFree {
  void operator()(pxProxyFactory* factory) const { px_proxy_factory_free(factory); }
};
struct ProxiesFree {
  void operator()(char** proxies) const { px_proxy_factory_free_proxies(proxies); }
};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool UsableProxyAddress(const std::string& address, std::string& hostPort) {
  hostPort.clear();
  if (StartsWith(address, "direct://")) return true;
  if (!StartsWith(address, "http://")) return false;
  std::string rest = address.substr(7);
  // Anything after the authority (a path, a query) is no part of the proxy.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials are never taken from the settings: they travel only as the
  // caller's own proxy header.
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) rest.erase(0, at + 1);
  if (rest.empty()) return false;
  hostPort = rest;
  return true;
}

std::string SystemProxyFor(const std::string& url) {
  // A factory per look-up: the settings (environment, desktop) are read
  // afresh, as each WinInet session of the suite's Windows programs did.
  const std::unique_ptr<pxProxyFactory, FactoryFree> factory(px_proxy_factory_new());
  if (!factory) return {};
  const std::unique_ptr<char*, ProxiesFree> proxies(px_proxy_factory_get_proxies(factory.get(), url.c_str()));
  if (!proxies) return {};
  for (char** p = proxies.get(); *p != nullptr; ++p) {
    std::string hostPort;
    if (UsableProxyAddress(*p, hostPort)) return hostPort;
  }
  return {};
}

}  // namespace platform::http
