// Values of the logger's settings files kept as a pair of profile entries:
// "_<key>" holds a 36-byte header (magic "NVRG", version 1, stored length,
// type, enciphered flag, MD5 of the stored bytes) and "<key>" the value,
// enciphered under the log-settings key. A value whose stored bytes do not
// match the header's digest, length or magic reads as ERROR_INVALID_DATA and
// is never used.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/win_types.h"
#include "resettool/profile_file.h"

namespace resettool {

inline constexpr std::size_t kProfileHeaderBytes = 36;
inline constexpr DWORD kProfileDefaultTextBytes = 5120;
inline constexpr DWORD kProfileTypeText = 1;
inline constexpr DWORD kProfileTypeNumber = 4;

// Reads one value. `buffer` may be null to learn the type, the enciphered
// flag and the stored length (in `*size`). Results: 0; ERROR_NOT_ENOUGH_MEMORY
// (8) when `*size` is below the stored length; ERROR_INVALID_DATA for a
// value that fails its check; kErrorDecipher; ERROR_FILE_NOT_FOUND when the
// entry is missing. A number (type 4) fills four bytes.
DWORD ReadProtectedProfileValue(std::string_view section, std::string_view key, DWORD* type, void* buffer,
                                DWORD* size, bool* enciphered, const ProfileFile& file);

// Writes one value, enciphered or plain (text plain without header, a number
// as decimal text with its header, other types as a struct with header).
// ERROR_INVALID_PARAMETER for missing data; kErrorCipherWrite; a write error.
DWORD WriteProtectedProfileValue(std::string_view section, std::string_view key, DWORD type, const void* data,
                                 DWORD size, bool encipher, ProfileFile& file);

// Reads a value that must be a number (type 4): true with the number.
bool ReadProtectedNumber(std::string_view section, std::string_view key, const ProfileFile& file,
                         std::int32_t* value);
// Writes a number, enciphered.
DWORD WriteProtectedNumber(std::string_view section, std::string_view key, std::int32_t value, ProfileFile& file);

}  // namespace resettool
