// Look-up of a host's addresses in the form Winsock's GetAddrInfoW and
// WSAAddressToStringW give them, for callers that want an address as text.
#pragma once

#include <string>
#include <string_view>

namespace platform::hostdb {

// The first IPv4 address of `host` (host files first, then DNS) for
// `service` (a port number or a service name), written as Winsock writes a
// socket address: dotted decimal, then ":" and the port unless the port is 0
// ("192.0.2.1:443"). False, `text` untouched, when the look-up fails. Blocks
// for as long as the resolver takes.
bool LookUpFirstIPv4Address(std::wstring_view host, std::wstring_view service, std::wstring& text);

}  // namespace platform::hostdb
