// The two product settings the core reads once and keeps for the life of the
// process: the brand and the host of the denied page.
#pragma once

#include <string>

namespace core::service {

// HKLM key of the product's settings.
inline constexpr const wchar_t* kSettingsKey = L"Software\\Brackwater\\Settings";
// Host of the denied page when the installation names none.
inline constexpr const wchar_t* kDefaultDeniedUrlHost = L"denied.kinshield.example";

// The "Brand" value, kept once it was read non-empty. Empty while the value
// is missing or empty (the next call reads again).
std::wstring GetBrandSetting();

// The "DeniedURL" value, kept once read non-empty; kDefaultDeniedUrlHost
// (kept too) when it is missing or empty.
std::wstring GetDeniedUrlSetting();

}  // namespace core::service
