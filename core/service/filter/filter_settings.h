// The addresses of the product's own web service that a user's filter knows:
// where its denied and login pages are, which sites are its own (never
// checked), and what a user who is not logged in may still reach. They
// belong to the deployment, so each is a setting under HKLM
// "Software\Brackwater\Settings" (REG_SZ) with a built-in default; a missing
// or empty value means the default.
//
//   "DeniedURL"          host (and port) of the denied and login pages
//                        (GetDeniedUrlSetting)
//   "WebDomain"          the maker's web domain: a server whose certificate
//                        name contains it stays reachable before login
//   "WebServiceAddress"  one IPv4 address of the web service that stays
//                        reachable before login
//   "InfoSiteURL"        the public information site ("http://..."), and
//   "SignupSiteURL"      the sign-up site ("https://..."): own pages, whose
//                        requests are never put to the client
#pragma once

#include <string>

namespace core::service {

inline constexpr const wchar_t* kWebDomainValue = L"WebDomain";
inline constexpr const wchar_t* kWebServiceAddressValue = L"WebServiceAddress";
inline constexpr const wchar_t* kInfoSiteUrlValue = L"InfoSiteURL";
inline constexpr const wchar_t* kSignupSiteUrlValue = L"SignupSiteURL";

inline constexpr const wchar_t* kDefaultWebDomain = L"kinshield.example";
inline constexpr const wchar_t* kDefaultWebServiceAddress = L"10.203.0.10";
inline constexpr const wchar_t* kDefaultInfoSiteUrl = L"http://www.kinshield.example";
inline constexpr const wchar_t* kDefaultSignupSiteUrl = L"https://signup.kinshield.example";

struct FilterSettings {
  std::string deniedHost;           // ANSI, e.g. "blocked.kinshield.net"
  std::wstring webDomain;
  std::wstring webServiceAddress;
  std::string infoSiteUrl;          // ANSI
  std::string signupSiteUrl;        // ANSI

  // The settings as they are now, each never empty.
  static FilterSettings FromSystem();
  // The built-in defaults, without reading the registry.
  static FilterSettings Defaults();
};

}  // namespace core::service
