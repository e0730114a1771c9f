// The proxy that the desktop's and the environment's settings choose for a
// URL, as the system's preconfigured proxy of the suite's Windows programs.
#pragma once

#include <string>

namespace platform::http {

// "host:port" of the HTTP proxy that the user's settings name for `url` (the
// desktop's proxy settings and http_proxy, no_proxy and friends, read at each
// call, a PAC script included where the system can run one); empty for a
// direct connection. The first usable answer wins: "direct://" or an http
// proxy; proxies of other kinds are passed over, and with none usable the
// connection is direct. May block while a PAC script or WPAD is fetched.
std::string SystemProxyFor(const std::string& url);

// The part of one proxy address that SystemProxyFor returns: "http://h:p" ->
// "h:p" (credentials and any path left out), "direct://" -> empty; false,
// with `hostPort` empty, for an address of any other kind.
bool UsableProxyAddress(const std::string& address, std::string& hostPort);

}  // namespace platform::http
