#include "platform/hostdb/address_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/text/codec.h"

namespace platform::hostdb {

bool LookUpFirstIPv4Address(std::wstring_view host, std::wstring_view service, std::wstring& text) {
  const std::string node = platform::text::WideToUtf8(host);
  const std::string port = platform::text::WideToUtf8(service);
  // A NUL inside would make the resolver look up a shorter name than asked.
  if (node.find('\0') != std::string::npos || port.find('\0') != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(node.empty() ? nullptr : node.c_str(), port.empty() ? nullptr : port.c_str(), &hints,
                    &found) != 0) {
    return false;
  }
  bool ok = false;
  for (const addrinfo* entry = found; entry != nullptr && !ok; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    char dotted[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted) == nullptr) break;
    std::wstring result = platform::text::Utf8ToWide(dotted);
    if (address->sin_port != 0) result += L":" + std::to_wstring(ntohs(address->sin_port));
    text = std::move(result);
    ok = true;
  }
  ::freeaddrinfo(found);
  return ok;
}

}  // namespace platform::hostdb
