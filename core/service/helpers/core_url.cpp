#include "core/service/helpers/core_url.h"

#include "common/sync/url_decode.h"

namespace core::service {

std::string PercentDecode(std::string_view text) {
  // The common runtime's decoder has exactly this rule; one implementation.
  return common::sync::UrlDecodeValue(text);
}

bool ParseIPv4Address(std::wstring_view text, NrvFire::FW_ADDRESS& address) {
  NrvFire::FW_ADDRESS parsed;
  if (!common::text::ParseDottedQuad(text, parsed.bytes[0], parsed.bytes[1], parsed.bytes[2], parsed.bytes[3])) {
    return false;
  }
  parsed.ipVersion = NrvFire::FW_IP_VERSION_4;
  address = parsed;
  return true;
}

}  // namespace core::service
