// The installed application's version and the two mode switches that the
// installer or a technician sets under HKLM "Software\Brackwater\Version".
// The values are read once and kept for the process (the version number
// until AppVer exists; NextRemindTime on every call).
#pragma once

#include <cstdint>
#include <string>

namespace client::settings {

float GetInstalledAppVersion();
std::int32_t GetInstalledAppBuild();
std::wstring GetInstalledAppVersionText();
std::uint32_t ReadNextRemindTime();
bool IsAppTestingMode();
bool IsAppCustomerServiceMode();
// Forgets the kept values (tests and a reinstall under a running client).
void ForgetAppVersionValues();

}  // namespace client::settings
