#include "client/server/device_identity.h"

#include <sstream>
#include <vector>

#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/server/web_form.h"
#include "common/loader/platform_library_loader.h"
#include "platform/library/module.h"
#include "platform/process/account.h"
#include "platform/sysinfo/utc_offset.h"
#include "platform/text/codec.h"

namespace client::server {

DeviceIdentity& DeviceIdentity::Instance() {
  static DeviceIdentity* identity = new DeviceIdentity();
  return *identity;
}

bool DeviceIdentity::Load(const std::wstring& installFolder, NrvBKWCore::IRegistryHandler* handler) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_hardwareId.clear();
    m_softwareId.clear();
  }
  std::wstring hardware = ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"HardwareId", L"");
  std::wstring software = ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"SoftwareId", L"");
  if (hardware.empty() || software.empty()) {
    HMODULE library = nullptr;
    if (common::loader::LoadCheckedPlatformLibrary(installFolder + L"/" + kUtilityLibrary, &library) != S_OK) {
      return false;
    }
    auto entry = reinterpret_cast<NvGetMachineIdFunction>(GetProcAddress(library, kMachineIdExport));
    if (entry == nullptr) {
      FreeLibrary(library);
      return false;
    }
    std::vector<wchar_t> hardwareBuffer(kMachineIdChars, L'\0');
    std::vector<wchar_t> softwareBuffer(kMachineIdChars, L'\0');
    entry(hardwareBuffer.data(), kMachineIdChars, softwareBuffer.data(), kMachineIdChars);
    // A library that forgets the terminator is cut at the buffer's end.
    hardwareBuffer.back() = L'\0';
    softwareBuffer.back() = L'\0';
    hardware = hardwareBuffer.data();
    software = softwareBuffer.data();
    FreeLibrary(library);
    WriteRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"HardwareId", hardware, handler);
    WriteRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"SoftwareId", software, handler);
  }
  std::lock_guard<std::mutex> hold(m_lock);
  m_hardwareId = std::move(hardware);
  m_softwareId = std::move(software);
  return true;
}

std::wstring DeviceIdentity::GetHardwareId() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_hardwareId;
}

std::wstring DeviceIdentity::GetSoftwareId() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_softwareId;
}

std::wstring DeviceIdentity::GetDeviceName() { return platform::text::Utf8ToWide(platform::process::ComputerName()); }

std::wstring DeviceIdentity::GetDeviceTimeZone() {
  return FormatTimeZoneOffset(platform::sysinfo::LocalUtcOffsetSeconds(platform::sysinfo::UnixSecondsNow()));
}

std::wstring DeviceIdentity::GetDeviceTime() {
  const std::int64_t now = platform::sysinfo::UnixSecondsNow();
  return std::to_wstring(static_cast<std::uint64_t>(now < 0 ? 0 : now));
}

std::wstring FormatTimeZoneOffset(std::int32_t secondsEastOfUtc) {
  // A zone at UTC counts as behind it, so UTC itself is "-0".
  const bool ahead = secondsEastOfUtc > 0;
  const std::int64_t magnitude = ahead ? secondsEastOfUtc : -static_cast<std::int64_t>(secondsEastOfUtc);
  std::wostringstream text;
  text << (ahead ? L'+' : L'-') << static_cast<float>(static_cast<float>(magnitude) / 3600.0f);
  return text.str();
}

std::wstring GetProductCode() { return kProductCode; }

void AddDeviceParams(std::wstring& form) {
  const DeviceIdentity& identity = DeviceIdentity::Instance();
  AppendFormField(form, L"product_code", GetProductCode());
  AppendFormFieldInt(form, L"pliant_pkg_id", static_cast<std::int32_t>(GetPliantPkgID()));
  AppendFormField(form, L"hardware_id", identity.GetHardwareId());
  AppendFormField(form, L"software_id", identity.GetSoftwareId());
  AppendFormField(form, L"device_name", DeviceIdentity::GetDeviceName());
  AppendFormField(form, L"device_timezone", DeviceIdentity::GetDeviceTimeZone());
  AppendFormField(form, L"device_time", DeviceIdentity::GetDeviceTime());
}

}  // namespace client::server
