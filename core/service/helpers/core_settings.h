// The two product settings the core reads once and keeps for the life of the
// process: the brand and the host of the denied page
// (common/deniedhost/denied_host.h, which the client and the socket filter
// read too).
#pragma once

#include <string>

namespace core::service {

// HKLM key of the product's settings.
inline constexpr const wchar_t* kSettingsKey = L"Software\\Brackwater\\Settings";

// The "Brand" value, kept once it was read non-empty. Empty while the value
// is missing or empty (the next call reads again).
std::wstring GetBrandSetting();

// The "DeniedURL" value, kept once read; the build's default host (kept too)
// when it is missing, empty or no plain host.
std::wstring GetDeniedUrlSetting();

// Forgets both kept values, so that the next calls read the registry again.
// For tests, which change the settings within one process.
void ForgetCoreSettingsForTesting();

}  // namespace core::service
