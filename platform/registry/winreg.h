// The registry as the suite's programs call it: the Win32 registry functions,
// their constants and status numbers, over a file-backed store on Linux.
//
// Hives: HKEY_LOCAL_MACHINE is machine-wide (written by root, readable by
// all); HKEY_CURRENT_USER is the calling Linux user's own hive; HKEY_USERS
// holds one sub-key per user hive, named by the user's SID ("S-1-22-1-<uid>",
// root "S-1-5-18"), so that a root service can reach a user's settings.
//
// Differences from Windows that callers can see:
// - wchar_t is 32 bits here. String data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ)
//   passes through these functions as wchar_t arrays and every size is in
//   bytes of that form (characters * sizeof(wchar_t)); the store keeps the
//   same text as UTF-16LE, terminator included exactly as the writer gave it.
// - Access rights are the Unix permissions of the store: writing to
//   HKEY_LOCAL_MACHINE as a user other than root gives ERROR_ACCESS_DENIED.
// - KEY_WOW64_32KEY and KEY_WOW64_64KEY are accepted and ignored: there is one
//   view. REG_OPTION_VOLATILE keys are kept like any other key.
// - Key names may not be ".", ".." or contain "/" (ERROR_INVALID_PARAMETER).
// - Handles are checked: a closed or unknown HKEY gives ERROR_INVALID_HANDLE.
//
// Every function is safe to call from several threads at once. Every write is
// durable when the call returns and is seen whole or not at all by readers.
// A process reads unchanged values from memory (about a microsecond for
// open, query and close); any write, by any process, is seen at once.
// Where the hives lie is fixed at first use (platform::folders).
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"
#include "platform/sync/event.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

namespace platform::registry {
// The predefined keys are the Win32 handle values sign-extended to 64 bits,
// so that code comparing a root against HKEY_LOCAL_MACHINE (0x80000002) works.
inline HKEY PredefinedKey(std::uint32_t value) {
  return reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(value)));
}
}  // namespace platform::registry

#define HKEY_CLASSES_ROOT (::platform::registry::PredefinedKey(0x80000000u))
#define HKEY_CURRENT_USER (::platform::registry::PredefinedKey(0x80000001u))
#define HKEY_LOCAL_MACHINE (::platform::registry::PredefinedKey(0x80000002u))
#define HKEY_USERS (::platform::registry::PredefinedKey(0x80000003u))

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Access rights.
inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM WRITE_DAC = 0x00040000;
inline constexpr REGSAM WRITE_OWNER = 0x00080000;
inline constexpr REGSAM SYNCHRONIZE = 0x00100000;
inline constexpr REGSAM STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr REGSAM STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr REGSAM STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;
inline constexpr REGSAM GENERIC_ALL = 0x10000000;
inline constexpr REGSAM GENERIC_WRITE = 0x40000000;
inline constexpr REGSAM GENERIC_READ = 0x80000000;
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Options and dispositions of RegCreateKeyExW.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_OPTION_CREATE_LINK = 2;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 4;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 8;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Change notification filters.
inline constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;
inline constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// RegGetValueW flags.
inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
inline constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_SUBKEY_WOW6464KEY = 0x00010000;
inline constexpr DWORD RRF_SUBKEY_WOW6432KEY = 0x00020000;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;
inline constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

// Limits, in characters, as on Windows.
inline constexpr DWORD REG_MAX_KEY_NAME_CHARS = 255;
inline constexpr DWORD REG_MAX_VALUE_NAME_CHARS = 16383;

// A null or empty sub-key opens a new handle to `key` itself.
LSTATUS RegOpenKeyExW(HKEY key, const wchar_t* subKey, DWORD options, REGSAM access, PHKEY result);
// Opens the key, creating it and any missing parents first. `disposition`
// (may be null) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. The
// class and security attributes are ignored.
LSTATUS RegCreateKeyExW(HKEY key, const wchar_t* subKey, DWORD reserved, const wchar_t* keyClass,
                        DWORD options, REGSAM access, const void* securityAttributes, PHKEY result,
                        DWORD* disposition);
// Null or empty name: the key's default value. With data null and size given,
// only the size is returned. A buffer that is too small gives ERROR_MORE_DATA
// with the needed size. A string that was stored without its terminator gets
// one written after the data when the buffer has room (not counted in size).
LSTATUS RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* dataBytes);
// A name that UTF-16 cannot hold as it is given (a character above U+10FFFF,
// or a high and a low surrogate given as two units) gives
// ERROR_INVALID_PARAMETER, as do such key names.
LSTATUS RegSetValueExW(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataBytes);
// Creates the sub-key when missing, then sets the value.
LSTATUS RegSetKeyValueW(HKEY key, const wchar_t* subKey, const wchar_t* name, DWORD type,
                        const void* data, DWORD dataBytes);
LSTATUS RegDeleteValueW(HKEY key, const wchar_t* name);
// Deletes a key with its values. A key that still has sub-keys is kept and the
// result is ERROR_ACCESS_DENIED, as on Windows. An empty sub-key deletes `key`.
LSTATUS RegDeleteKeyW(HKEY key, const wchar_t* subKey);
LSTATUS RegDeleteKeyExW(HKEY key, const wchar_t* subKey, REGSAM access, DWORD reserved);
// Deletes the sub-key and everything below it; a null sub-key deletes all
// sub-keys and values of `key` but keeps the key (refused with
// ERROR_ACCESS_DENIED for a hive root such as HKEY_LOCAL_MACHINE itself).
LSTATUS RegDeleteTreeW(HKEY key, const wchar_t* subKey);
// Walks by index (from 0 until ERROR_NO_MORE_ITEMS) list the key once per
// handle and answer from that listing while nothing in the hive is written,
// so that a walk costs one listing; after a write, by any process, the next
// call answers from the key as it is then.
//
// Sub-keys in case-insensitive name order. `nameChars` holds the buffer size
// in characters with the terminator and receives the length without it.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameChars, DWORD* reserved,
                      wchar_t* keyClass, DWORD* classChars, FILETIME* lastWriteTime);
// Values in case-insensitive name order (the default value sorts first).
// The value's data is read only when `dataBytes` is given; a value whose
// data is damaged gives ERROR_CANTREAD at its index then.
LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* nameChars, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* dataBytes);
// Any output may be null. Name lengths are in characters without the
// terminator; the longest value's data in bytes as RegQueryValueExW gives it.
LSTATUS RegQueryInfoKeyW(HKEY key, wchar_t* keyClass, DWORD* classChars, DWORD* reserved,
                         DWORD* subKeys, DWORD* maxSubKeyChars, DWORD* maxClassChars, DWORD* values,
                         DWORD* maxValueNameChars, DWORD* maxValueBytes,
                         DWORD* securityDescriptorBytes, FILETIME* lastWriteTime);
// Reads a value with a type check (RRF_RT_*). Strings always come back
// terminated, and REG_EXPAND_SZ is expanded from the environment unless
// RRF_NOEXPAND is given; the sizes then count the terminator(s).
LSTATUS RegGetValueW(HKEY key, const wchar_t* subKey, const wchar_t* name, DWORD flags, DWORD* type,
                     void* data, DWORD* dataBytes);
LSTATUS RegCloseKey(HKEY key);
// Writes are flushed by the calls that make them; kept for callers that ask.
LSTATUS RegFlushKey(HKEY key);

// Change notification over a file descriptor: with `asynchronous` the call
// returns at once and `eventFd` (an eventfd, or any descriptor that an 8-byte
// write makes readable) is signalled once, at the first change that matches
// `filter` (REG_NOTIFY_CHANGE_*) in the key, or below it with `watchSubtree`,
// or when the key is closed or deleted. Without `asynchronous` the call blocks
// until such a change and `eventFd` is not used. Call again for the next change.
LSTATUS RegNotifyChangeKeyValueFd(HKEY key, BOOL watchSubtree, DWORD filter, int eventFd,
                                  BOOL asynchronous);

// The same with a platform::Event: the event is set at the change. The
// notification signals a copy of the event's descriptor, so the event may be
// destroyed before the notification fires without harm; the event's
// WaitUntilClear side is not kept in step by it.
inline LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter,
                                       platform::Event* event, BOOL asynchronous) {
  return RegNotifyChangeKeyValueFd(key, watchSubtree, filter,
                                   event != nullptr ? event->PollFd() : -1, asynchronous);
}
