#include "core/service/filter/filter_settings.h"

#include "common/deniedhost/denied_host.h"
#include "common/text/conversions.h"
#include "core/service/helpers/core_settings.h"
#include "platform/registry/reg_key.h"

namespace core::service {
namespace {

std::wstring ReadOr(platform::registry::RegKey& key, bool open, const wchar_t* name, const wchar_t* fallback) {
  std::wstring value;
  if (!open || key.QueryString(name, value) != ERROR_SUCCESS) value.clear();
  // A stored terminator is not part of the text.
  value.resize(std::wstring_view(value.c_str()).size());
  return value.empty() ? std::wstring(fallback) : value;
}

}  // namespace

FilterSettings FilterSettings::Defaults() {
  FilterSettings settings;
  settings.deniedHost = common::text::WideToAnsi(common::deniedhost::DefaultDeniedHost());
  settings.webDomain = kDefaultWebDomain;
  settings.webServiceAddress = kDefaultWebServiceAddress;
  settings.infoSiteUrl = common::text::WideToAnsi(kDefaultInfoSiteUrl);
  settings.signupSiteUrl = common::text::WideToAnsi(kDefaultSignupSiteUrl);
  return settings;
}

FilterSettings FilterSettings::FromSystem() {
  platform::registry::RegKey key;
  const bool open = key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ | KEY_WOW64_32KEY) == ERROR_SUCCESS;
  FilterSettings settings;
  settings.deniedHost = common::text::WideToAnsi(GetDeniedUrlSetting());
  settings.webDomain = ReadOr(key, open, kWebDomainValue, kDefaultWebDomain);
  settings.webServiceAddress = ReadOr(key, open, kWebServiceAddressValue, kDefaultWebServiceAddress);
  settings.infoSiteUrl = common::text::WideToAnsi(ReadOr(key, open, kInfoSiteUrlValue, kDefaultInfoSiteUrl));
  settings.signupSiteUrl = common::text::WideToAnsi(ReadOr(key, open, kSignupSiteUrlValue, kDefaultSignupSiteUrl));
  return settings;
}

}  // namespace core::service
