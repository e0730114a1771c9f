// The product settings that the core's redirect answers need beside the
// client program: the locale of the pages and the affiliate id, both read
// from HKLM "Software\Brackwater\Settings" and kept for the life of the
// process once read; and the file test used to find the client program.
//
// Any thread may call these. The caches are filled under one process-wide
// lock, so concurrent first calls read the registry once and agree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core::service {

// True when the path names an existing entry (a file, a folder, or a
// symbolic link even when it points nowhere).
bool FileExists(std::wstring_view path);

// The "Locale" value when it is set and not empty, else
// GetDefaultLocaleName(); the first non-empty result is kept.
std::wstring ReadLocaleSetting();

// The locale of this process's environment as "<language>-<COUNTRY>" (for
// example "en-US"), taken from LC_ALL, else LC_MESSAGES, else LANG; "en-US"
// when none of them names a language and a country.
std::wstring GetDefaultLocaleName();

// "<language>-<COUNTRY>" of a POSIX locale name such as "de_AT.UTF-8@euro":
// the first two letters of the language and of the country. Empty when the
// name does not start with a language of two or three letters followed by
// "_" and a country of two letters ("C", "POSIX", "de" and "es_419" give
// empty text).
std::wstring LocaleNameFromPosix(std::string_view name);

// The DWORD "AffID"; kept once read. 0, and nothing kept, when the key or the
// value cannot be read.
std::uint32_t ReadAffIDSetting();

// How long a client state that keeps the user out (logged out, at the login
// window) is trusted before the client is asked again: the DWORD
// "ClientStateRecheckMs", read on every call; kDefaultClientStateRecheckMs
// when it is missing.
inline constexpr std::uint32_t kDefaultClientStateRecheckMs = 3000;
std::uint32_t ReadClientStateRecheckSetting();

// For tests: forgets the kept locale and affiliate id.
void ResetClientSettingsForTesting();

}  // namespace core::service
