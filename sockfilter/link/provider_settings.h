// What the filter reads of the machine's settings: whether provider mode is
// on, where the client program is installed, the user's mail proxy and the
// denied page. All come from root's places (the machine registry hive),
// under the suite's root: "/" for the library that programs load. The root named by KINSHIELD_ROOT is
// honoured only where the process has not been told to ignore it
// (platform/folders/known_folders.h); the production library tells it so
// before it reads anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "sockfilter/core/connect_decision.h"
#include "sockfilter/core/denied_page.h"

namespace sockfilter {

// Provider mode: the value "1" under HKLM "SOFTWARE\Brackwater\GUID" (the
// provider's catalog entry) is present. kUnreadable when the registry
// answers anything but the value or its absence (the program ran out of
// descriptors, say): the filter then refuses rather than guess.
enum class ProviderMode { kOn, kOff, kUnreadable };
ProviderMode ReadProviderMode();

// The client's installation folder (HKLM "Software\Brackwater\Settings",
// "Dir"); empty when it is not set.
std::filesystem::path ClientInstallFolder();

// The client program in it ("ksd.exe" as the suite names it here); empty
// without a folder.
std::filesystem::path ClientProgramPath();

// The ports of `userName`'s mail proxy as the core published them under
// HKLM "Software\Brackwater\Pelmora" (POP3) and "...\Pelmora\SMTP", a
// DWORD named by the user name in each; 0 for a port that is not there or
// is out of range. Only root writes these keys, so no member can name a
// listener of their own there.
MailProxyPorts MailProxyPortsOf(const std::string& userName);

// The denied page as root set it under HKLM "Software\Brackwater\Settings":
// "DeniedURL" (its host, read as the core and the client read it:
// common/deniedhost/denied_host.h), "Locale" (its language tag; "en-US"
// when unset) and "AffID" (0 when unset). A tag holding anything but the
// characters a URL's tag may hold counts as unset.
DeniedPage ReadDeniedPage();

}  // namespace sockfilter
