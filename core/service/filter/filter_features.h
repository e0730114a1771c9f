// The feature-flags word of a user's filter, as the session manager sets it.
#pragma once

#include <cstdint>

namespace core::service {

// Bits of the feature-flags word; a set bit switches the feature off.
enum FilterFeature : std::uint64_t {
  FilterFeature_PacketRules = 0x01,
  FilterFeature_ProtocolMonitoring = 0x02,
  FilterFeature_KeywordLists = 0x04,
  FilterFeature_PostData = 0x10,
  FilterFeature_MailProxy = 0x20,
  FilterFeature_AppBlock = 0x40,
  FilterFeature_SSLSiteCheck = 0x100,
  FilterFeature_SSLSearchRedirect = 0x200,
  FilterFeature_CertificateNames = 0x400,  // set: the address stands for the site's name
};

}  // namespace core::service
