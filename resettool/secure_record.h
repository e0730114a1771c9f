// The record of a protected ("secure") registry value: a 32-byte header with
// the magic "NVRG", version 1, the value's length and own registry type, and
// an MD5 over the whole record, followed by the value enciphered with the
// stream cipher under the registry key. A record that was changed or cut in
// any byte fails its check and is never deciphered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace resettool {

inline constexpr std::size_t kSecureHeaderBytes = 32;
// The magic of both record headers, the registry's and the settings file's.
inline constexpr std::uint8_t kRecordMagic[4] = {'N', 'V', 'R', 'G'};

// Little-endian 32-bit fields of the headers.
inline std::uint32_t LoadLe32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
inline void StoreLe32(std::uint8_t* at, std::uint32_t value) {
  for (int n = 0; n < 4; ++n) at[n] = static_cast<std::uint8_t>(value >> (8 * n));
}
inline constexpr std::uint32_t kSecureVersion = 1;
inline constexpr DWORD kErrorCipherWrite = 6000;  // cipher or digest failure on write
inline constexpr DWORD kErrorDecipher = 6001;     // deciphering failure

// The MD5 (RFC 1321) of `length` bytes into `out`: 0, or -1 for a null
// pointer. Md5Matches: 0 when the digest of the bytes equals `expected`.
int Md5Digest(const void* data, std::size_t length, std::uint8_t out[16]);
int Md5Matches(const void* data, std::size_t length, const std::uint8_t expected[16]);

// The whole record for a value of `type`; empty for an empty value
// (ERROR_INVALID_PARAMETER for the caller).
std::vector<std::uint8_t> BuildSecureRecord(DWORD type, std::span<const std::uint8_t> value, std::string_view key);

// Checks a record: at least 32 bytes, digest, length and magic. 0 with the
// value's own type and length, or ERROR_INVALID_DATA.
DWORD CheckSecureRecord(std::span<const std::uint8_t> record, DWORD* type, DWORD* length);

// Checks and deciphers a record into `value`: 0, ERROR_INVALID_DATA or
// kErrorDecipher.
DWORD OpenSecureRecord(std::span<const std::uint8_t> record, std::string_view key, DWORD* type,
                       std::vector<std::uint8_t>* value);

}  // namespace resettool
