// Settings of the web-service road that a program may set for its own run in
// place of the registry's: the command-line tool points one command at a
// service of its choosing this way. The client itself sets none, and every
// unset item is read from the registry as usual. Set before the first
// command; any thread may read.
#pragma once

#include <optional>
#include <string>

namespace client::server {

struct ServiceOverrides {
  std::optional<std::wstring> appHost;      // in place of "AppURL"
  std::optional<bool> useHttp;              // in place of "UseHTTP"
  std::optional<std::string> caFile;        // in place of "ServiceCAFile"
  std::optional<std::string> connectTo;     // in place of the "ServiceConnectTo" test hook
  std::optional<std::string> serviceWord;   // in place of "ServiceWord"
};

void SetServiceOverrides(const ServiceOverrides& overrides);
ServiceOverrides GetServiceOverrides();

}  // namespace client::server
