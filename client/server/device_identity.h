// Which computer and which product build a web-service request comes from:
// the hardware and software ids of the machine (kept in the registry once
// known, else asked of the maker's utility library), and the block of seven
// form fields built from them for the "login" and "notify" commands.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/clientlib/nrvbkwcore.h"

namespace client::server {

inline constexpr const wchar_t* kProductCode = L"KSDO";
// The utility library's name in the install folder and its export, which
// fills a hardware-id and a software-id buffer of the given capacities in
// characters with terminated texts.
inline constexpr const wchar_t* kUtilityLibrary = L"nvutil.dll";
inline constexpr const char* kMachineIdExport = "NvGetMachineID";
inline constexpr std::uint32_t kMachineIdChars = 512;
using NvGetMachineIdFunction = int (*)(wchar_t* hardwareId, std::uint32_t hardwareChars, wchar_t* softwareId,
                                       std::uint32_t softwareChars);

class DeviceIdentity {
 public:
  // The process's one instance, made by the first call.
  static DeviceIdentity& Instance();

  // Takes both ids from "HardwareId" and "SoftwareId" under the Settings key
  // when both are there; otherwise asks the utility library in
  // `installFolder` (loaded only after its signature check) and stores both
  // through `handler`. False, with both ids empty, when the library cannot be
  // loaded or lacks its export.
  bool Load(const std::wstring& installFolder, NrvBKWCore::IRegistryHandler* handler);

  std::wstring GetHardwareId() const;
  std::wstring GetSoftwareId() const;

  // Each computed at the call.
  static std::wstring GetDeviceName();
  // The local offset from UTC in hours with a sign (FormatTimeZoneOffset).
  static std::wstring GetDeviceTimeZone();
  // Whole seconds since 1970-01-01 00:00:00 UTC, in decimal.
  static std::wstring GetDeviceTime();

 private:
  mutable std::mutex m_lock;
  std::wstring m_hardwareId;
  std::wstring m_softwareId;
};

// Hours east of UTC with a sign: "-" for zones at or west of UTC ("-0" at UTC,
// "-5"), "+" east of it ("+5.5", "+5.75"); at most six significant digits.
std::wstring FormatTimeZoneOffset(std::int32_t secondsEastOfUtc);

std::wstring GetProductCode();

// Appends product_code, pliant_pkg_id, hardware_id, software_id,
// device_name, device_timezone and device_time, in that order.
void AddDeviceParams(std::wstring& form);

}  // namespace client::server
