#include "core/service/sslsite/host_address.h"

#include <cstdint>

#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_text.h"
#include "platform/hostdb/address_lookup.h"

namespace core::service {

std::wstring ResolveHostAddress(std::wstring_view hostName, std::wstring_view service) {
  std::wstring text;
  if (!platform::hostdb::LookUpFirstIPv4Address(hostName, service, text)) {
    CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(L"ResolveHostAddress could not resolve " + std::wstring(hostName),
                                                  L"");
    return {};
  }
  std::wstring host;
  std::uint16_t port = 0;
  // The text ends in ":" and the port unless the port was 0; then it is the
  // address already.
  if (!SplitHostPort(text, host, port)) return text;
  return host;
}

}  // namespace core::service
