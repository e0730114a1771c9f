// Windows language ids and the locale names the web service knows them by
// ("en-US" for 1033), for the languages the product is offered in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace client::server {

// "<language>-<country>" of a language id; each part is empty for an id the
// table does not hold, so an unknown id gives "-".
std::wstring LcidToLocaleName(std::uint32_t lcid);

// The language id of a locale name ("en-US", or a POSIX locale such as
// "de_DE.UTF-8", matched without regard to case); 0 when unknown.
std::uint32_t LocaleNameToLcid(std::wstring_view name);

// The language id of the system's locale: the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty; 1033 (en-US) when none names a known locale.
std::uint32_t SystemLcid();

}  // namespace client::server
