// The host of the denied page, where a member's blocked page is sent
// ("http://<host>/ksd.php?..."): a host name of the product's web service,
// which serves the page. It is one setting of the installation, "DeniedURL"
// under HKLM "Software\Brackwater\Settings", which the package writes at its
// first install and the parent may change (docs/install.md); the core, the
// client and the socket filter all read it here, so that each sends a
// blocked page to the same host.
#pragma once

#include <string>
#include <string_view>

namespace common::deniedhost {

inline constexpr const wchar_t* kDeniedHostValue = L"DeniedURL";

// The host the build names (KS_DENIED_HOST): what the package writes, and
// what stands in while the setting is missing.
const wchar_t* DefaultDeniedHost();

// True for a text that can stand in a URL's authority as it is: letters,
// digits and ".-_:[]" only (a host, an optional port, an IPv6 address in
// brackets), at most 253 characters. Anything else would be written into
// the redirect's header unchanged.
bool IsPlainHost(std::wstring_view text);

// The setting's text, or DefaultDeniedHost() when it is missing, empty or
// not a plain host. Reads the registry at every call; callers keep it.
std::wstring ReadDeniedHost();

}  // namespace common::deniedhost
