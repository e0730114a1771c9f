// The fixed-width types, status numbers and result codes that the suite's
// interfaces are written in. Peers and stored files carry these numbers, so
// they keep their Win32 values exactly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/guid.h"

using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using UINT = std::uint32_t;
using INT = std::int32_t;
using LONG = std::int32_t;   // 32 bits, as on Windows (Linux's long is 64)
using ULONG = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using BOOL = std::int32_t;
using HRESULT = std::int32_t;
using LSTATUS = std::int32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

// 100-nanosecond intervals since 1601-01-01 UTC, split in two halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// A calendar time split into fields (GetLocalTime); January is 1, Sunday 0.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// Wait results and the endless time-out.
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Thread messages, thread creation and priorities.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
inline constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;
inline constexpr DWORD CREATE_SUSPENDED = 0x4;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// System error numbers (GetLastError, registry status).
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_PIPE_BUSY = 231;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_BADKEY = 1010;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_MESSAGE_EXCEEDS_MAX_SIZE = 4336;
inline constexpr DWORD ERROR_DATATYPE_MISMATCH = 1629;
inline constexpr DWORD ERROR_UNSUPPORTED_TYPE = 1630;

// COM-style result codes.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// Signature-check (trust) results. A missing file is reported as the system
// error ERROR_FILE_NOT_FOUND or as CRYPT_E_FILE_ERROR.
inline constexpr HRESULT TRUST_E_NOSIGNATURE = static_cast<HRESULT>(0x800B0100u);
inline constexpr HRESULT CERT_E_EXPIRED = static_cast<HRESULT>(0x800B0101u);
inline constexpr HRESULT CERT_E_UNTRUSTEDROOT = static_cast<HRESULT>(0x800B0109u);
inline constexpr HRESULT CERT_E_CHAINING = static_cast<HRESULT>(0x800B010Au);
inline constexpr HRESULT CERT_E_REVOCATION_FAILURE = static_cast<HRESULT>(0x800B010Eu);
inline constexpr HRESULT CERT_E_WRONG_USAGE = static_cast<HRESULT>(0x800B0110u);
inline constexpr HRESULT TRUST_E_CERT_SIGNATURE = static_cast<HRESULT>(0x80096004u);
inline constexpr HRESULT TRUST_E_BAD_DIGEST = static_cast<HRESULT>(0x80096010u);
inline constexpr HRESULT CRYPT_E_FILE_ERROR = static_cast<HRESULT>(0x80092003u);
inline constexpr HRESULT CRYPT_E_SECURITY_SETTINGS = static_cast<HRESULT>(0x80092026u);

// A loaded library (opaque outside platform/library) and an entry point
// found in one; cast to the entry point's real type before calling.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using FARPROC = void (*)();

// The suite's own results at library boundaries: 0x80000001 for a failure or
// an operation that is not implemented, 0x80000005 for a thread failure.
inline constexpr HRESULT KS_E_FAILED = static_cast<HRESULT>(0x80000001u);
inline constexpr HRESULT KS_E_THREAD = static_cast<HRESULT>(0x80000005u);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
  return e == 0 ? 0 : static_cast<HRESULT>((e & 0x0000FFFFu) | 0x80070000u);
}

// WinInet error numbers (CInternetException, InternetGetLastResponseInfo).
inline constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr DWORD ERROR_INTERNET_EXTENDED_ERROR = 12003;
inline constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_USER_NAME = 12013;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_PASSWORD = 12014;
inline constexpr DWORD ERROR_INTERNET_LOGIN_FAILURE = 12015;
inline constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
inline constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
inline constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

// Window and monitor handles; opaque outside the desktop layer.
struct HWND__;
using HWND = HWND__*;
struct HMONITOR__;
using HMONITOR = HMONITOR__*;

// Class and interface ids (guid.h).
using IID = GUID;
using CLSID = GUID;

// The record a library's "DllGetVersion" export fills; cbSize is 20.
struct DLLVERSIONINFO {
  DWORD cbSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformID;
};

// Service states (SERVICE_STATUS.dwCurrentState).
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Service controls (a control handler's first argument).
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

// The session-change control and its event types (WTS_SESSION_*).
inline constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;
inline constexpr DWORD WTS_SESSION_LOGON = 5;
inline constexpr DWORD WTS_SESSION_LOGOFF = 6;

// What a session-change control carries.
struct WTSSESSION_NOTIFICATION {
  DWORD cbSize;
  DWORD dwSessionId;
};

// Access-token rights.
inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_READ = 0x00020008;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;

// Security identifiers: the largest binary SID, and the well-known SID types
// (WELL_KNOWN_SID_TYPE) the suite can name.
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;
using WELL_KNOWN_SID_TYPE = int;
inline constexpr WELL_KNOWN_SID_TYPE WinNullSid = 0;
inline constexpr WELL_KNOWN_SID_TYPE WinWorldSid = 1;
inline constexpr WELL_KNOWN_SID_TYPE WinLocalSid = 2;
inline constexpr WELL_KNOWN_SID_TYPE WinCreatorOwnerSid = 3;
inline constexpr WELL_KNOWN_SID_TYPE WinCreatorGroupSid = 4;
inline constexpr WELL_KNOWN_SID_TYPE WinCreatorOwnerServerSid = 5;
inline constexpr WELL_KNOWN_SID_TYPE WinCreatorGroupServerSid = 6;
inline constexpr WELL_KNOWN_SID_TYPE WinNtAuthoritySid = 7;
inline constexpr WELL_KNOWN_SID_TYPE WinDialupSid = 8;
inline constexpr WELL_KNOWN_SID_TYPE WinNetworkSid = 9;
inline constexpr WELL_KNOWN_SID_TYPE WinBatchSid = 10;
inline constexpr WELL_KNOWN_SID_TYPE WinInteractiveSid = 11;
inline constexpr WELL_KNOWN_SID_TYPE WinServiceSid = 12;
inline constexpr WELL_KNOWN_SID_TYPE WinAnonymousSid = 13;
inline constexpr WELL_KNOWN_SID_TYPE WinProxySid = 14;
inline constexpr WELL_KNOWN_SID_TYPE WinEnterpriseControllersSid = 15;
inline constexpr WELL_KNOWN_SID_TYPE WinSelfSid = 16;
inline constexpr WELL_KNOWN_SID_TYPE WinAuthenticatedUserSid = 17;
inline constexpr WELL_KNOWN_SID_TYPE WinRestrictedCodeSid = 18;
inline constexpr WELL_KNOWN_SID_TYPE WinTerminalServerSid = 19;
inline constexpr WELL_KNOWN_SID_TYPE WinRemoteLogonIdSid = 20;
inline constexpr WELL_KNOWN_SID_TYPE WinLogonIdsSid = 21;
inline constexpr WELL_KNOWN_SID_TYPE WinLocalSystemSid = 22;
inline constexpr WELL_KNOWN_SID_TYPE WinLocalServiceSid = 23;
inline constexpr WELL_KNOWN_SID_TYPE WinNetworkServiceSid = 24;
inline constexpr WELL_KNOWN_SID_TYPE WinBuiltinDomainSid = 25;
inline constexpr WELL_KNOWN_SID_TYPE WinBuiltinAdministratorsSid = 26;
inline constexpr WELL_KNOWN_SID_TYPE WinBuiltinUsersSid = 27;
inline constexpr WELL_KNOWN_SID_TYPE WinBuiltinGuestsSid = 28;
inline constexpr WELL_KNOWN_SID_TYPE WinBuiltinPowerUsersSid = 29;
inline constexpr WELL_KNOWN_SID_TYPE WinBuiltinAccountOperatorsSid = 30;
inline constexpr WELL_KNOWN_SID_TYPE WinBuiltinSystemOperatorsSid = 31;
inline constexpr WELL_KNOWN_SID_TYPE WinBuiltinPrintOperatorsSid = 32;
inline constexpr WELL_KNOWN_SID_TYPE WinBuiltinBackupOperatorsSid = 33;
inline constexpr WELL_KNOWN_SID_TYPE WinBuiltinReplicatorSid = 34;
