// The product's settings under HKLM "Software\Brackwater\Settings": one
// reader per value, most of them cached for the life of the process, with the
// product names, the machine's name and id and the language of the user
// interface. Every cache is safe to read and fill from any thread; a reset
// forgets a cached value so that the next read takes the registry's again.
#pragma once

#include <cstdint>
#include <string>

#include "core/clientlib/nrvbkwcore.h"
#include "platform/base/win_types.h"

namespace platform::resources {
class ResourceModule;
}

namespace client::server {

// Text settings. Missing or empty values give the listed default; a value
// without a default is read again until it is found.
std::wstring GetAppURL();     // "AppURL", the web service's host (cached with the default)
// "DeniedURL", the denied page's host, as the core and the socket filter
// read it (common/deniedhost/denied_host.h); cached.
std::wstring GetDeniedURL();
std::wstring GetProductID();  // "ProductID", default "50"
std::wstring GetBrand();      // "Brand", default empty
void ResetBrand();            // forgets the brand and reads it again
bool HasBrand();
std::wstring GetCulture();  // "Culture", default empty
// "Locale"; when missing, the locale name of the stored language id, or, with
// a handler, the user interface's locale, which is then stored.
std::wstring GetLocale(NrvBKWCore::IRegistryHandler* handler);
// "Dir", the install folder; not cached. Values of 260 characters or more
// are not taken; the default is "/opt/kinshield" under the suite's root.
std::wstring GetInstallDir();

// Number settings.
DWORD GetAffID();         // "AffID"; 0 when missing (then read again next time)
DWORD GetPliantPkgID();   // "PliantPkgID"; 0 when missing (then read again)
void ResetPliantPkgID();
DWORD GetLcidSetting();   // "LCID", default 0
void ResetLcidSetting();
DWORD GetDisableMUI();    // "DisableMUI", default 0
bool IsCobranded();       // "Cobranded" non-zero
bool IsESR();             // "IsESR" non-zero
bool ShouldUseHTTP();     // "UseHTTP" non-zero: web-service commands go without TLS
void ResetServerFlags();  // forgets IsESR and ShouldUseHTTP
// "EOL"; -1 when the key cannot be opened; when only the value is missing,
// the last value read in this process (-1 before any). Not cached.
std::int32_t GetEOL();

// Derived values.
// The user interface's language id from the language-selection library in
// the install folder, loaded only after its signature check; 0 when it
// cannot be had.
DWORD GetUiLanguageLcid();
void ResetUiLanguageLcid();
std::wstring GetUiLanguageLocale();
DWORD GetSystemLcid();
std::wstring GetSystemLocale();
// The computer's name, at most 15 characters; "NOTFOUND" when it cannot be had.
std::wstring GetMachineName();
// The machine's identity ("/etc/machine-id"), or a fixed 16-character text.
std::wstring GetMachineId();

// Product names from the resource module's string table (951 or 953 short,
// 950 or 952 full), or the built-in names when the module holds fewer than
// two characters. A null module counts as one holding nothing.
std::wstring GetShortProductName(const platform::resources::ResourceModule* module);
std::wstring GetProductName(const platform::resources::ResourceModule* module);
void ReloadProductNames(const platform::resources::ResourceModule* module);

// Store the user interface's locale as "Locale" and its language id as
// "LCID" (as last obtained), and make them the cached values.
void StoreLocaleSetting(NrvBKWCore::IRegistryHandler* handler);
void StoreLcidSetting(NrvBKWCore::IRegistryHandler* handler);

// Forgets every cached value; for tests, which change the registry between
// cases of one process.
void ForgetAllProductSettings();

}  // namespace client::server
