// What every transfer of the web-service client shares: its user agent, its
// time-outs, the proxy the system names, the extra CA the installation trusts
// and, for tests only, where a host's connections really go.
#pragma once

#include <string>

#include "platform/http/http_transfer.h"

namespace client::server {

inline constexpr const char* kUserAgent = "RUV 1.0";
// A PEM file of certificates trusted beside the system's roots for the
// service's https (a private service's own CA); the check is never turned off.
inline constexpr const wchar_t* kServiceCaFileValue = L"ServiceCAFile";
// Test-only, in root's test hooks (platform/testhooks, "ServiceConnectTo"),
// never in the registry: connect-to entries "host:port:other-host:other-port"
// separated by ";", so that a test's own server answers for the service's
// real name.

// Time-outs of every transfer: a connection that cannot be made, or one on
// which no byte moves for the stall time, ends the transfer.
inline constexpr std::uint32_t kConnectTimeoutMs = 30000;
inline constexpr std::uint32_t kStallTimeoutMs = 60000;

// A request for `url` with the agent, time-outs, system proxy, extra CA and
// connect-to entries filled in from the settings.
platform::http::HttpRequest MakeServiceRequest(const std::string& url, bool withAgent = true);

}  // namespace client::server
