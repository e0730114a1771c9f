#include "client/server/transfer_settings.h"

#include "client/server/registry_access.h"
#include "client/server/service_overrides.h"
#include "platform/http/system_proxy.h"
#include "platform/testhooks/test_hooks.h"
#include "platform/text/codec.h"

namespace client::server {

platform::http::HttpRequest MakeServiceRequest(const std::string& url, bool withAgent) {
  platform::http::HttpRequest request;
  request.url = url;
  if (withAgent) request.userAgent = kUserAgent;
  request.timeouts.connectMs = kConnectTimeoutMs;
  request.timeouts.receiveMs = kStallTimeoutMs;
  request.proxy = platform::http::SystemProxyFor(url);
  const ServiceOverrides overrides = GetServiceOverrides();
  request.extraCaFile = overrides.caFile.value_or(
      platform::text::WideToUtf8(ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, kServiceCaFileValue, L"")));
  const std::string connectTo = overrides.connectTo.value_or(
      platform::testhooks::TestHook(platform::testhooks::kServiceConnectTo).value_or(std::string()));
  std::size_t start = 0;
  while (start <= connectTo.size()) {
    std::size_t end = connectTo.find(';', start);
    if (end == std::string::npos) end = connectTo.size();
    if (end > start) request.connectTo.push_back(connectTo.substr(start, end - start));
    start = end + 1;
  }
  return request;
}

}  // namespace client::server
