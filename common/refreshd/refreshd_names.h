// The update service's names: its pipe, its program and service names, the
// registry values of the update hand-over and the words of its requests.
#pragma once

namespace common::refreshd {

// The pipe, without the "\\.\pipe\" prefix (a service pipe: it lives in the
// root-owned socket folder).
inline constexpr const wchar_t* kUpdatePipeName = L"BKWCore_Update";
// The service's name, as it registers its control handler.
inline constexpr const wchar_t* kUpdateServiceName = L"Norvane Brackwater Update Service";
// The program ("refreshd.exe" as the suite names it, "refreshd" here).
inline constexpr const wchar_t* kUpdateProgramName = L"refreshd.exe";
// The only service the update service starts on request.
inline constexpr const wchar_t* kCoreServiceName = L"nrvbkwcore";

// HKLM, written by the client before "UPDATE" and read by the service.
inline constexpr const wchar_t* kUpdatesKey = L"Software\\Brackwater\\Updates";
inline constexpr const wchar_t* kUpdateFileValue = L"UpdateFile";
inline constexpr const wchar_t* kUpdateFileMd5Value = L"UpdateFileMD5";
inline constexpr const wchar_t* kInstallationSuccessValue = L"InstallationSuccess";

// HKLM, written by the installer: the installed version ("2.7.0.800"), which
// the client compares offers with and the service packages.
inline constexpr const wchar_t* kVersionKey = L"Software\\Brackwater\\Version";
inline constexpr const wchar_t* kAppVerValue = L"AppVer";

// Request keywords, exact and case-sensitive.
inline constexpr const wchar_t* kUpdateWord = L"UPDATE";
inline constexpr const wchar_t* kITunesWord = L"ITUNES";
inline constexpr const wchar_t* kServiceWord = L"SERVICE";
inline constexpr const wchar_t* kServiceRequest = L"SERVICE ";
// The answer to every request that reaches the service's handler.
inline constexpr const wchar_t* kAckReply = L"ACK";

// The media player's keys as the client names them in "ITUNES".
inline constexpr const wchar_t* kITunesKey = L"Software\\Apple Computer, Inc.\\iTunes";
inline constexpr const wchar_t* kITunesDefaultsKey = L"Software\\Apple Computer, Inc.\\iTunes\\Parental Controls\\Default";
inline constexpr const wchar_t* kITunesUserSubkey = L"Parental Controls";

}  // namespace common::refreshd
