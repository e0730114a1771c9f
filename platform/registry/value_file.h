// The file that holds one registry value, and the key's own record file.
//
// Layout, all numbers little-endian:
//   0  "KSRV"                      magic
//   4  u32 format version (1)
//   8  u32 value type (REG_*)
//  12  u32 n: bytes of the name    (UTF-16LE, even, at most 65532)
//  16  u32 d: bytes of the data    (at most kMaxValueDataBytes)
//  20  name, then data
//  20+n+d  u32 CRC-32 (IEEE) of every byte before it
// The file is exactly 24+n+d bytes. String data (REG_SZ, REG_EXPAND_SZ,
// REG_MULTI_SZ) is UTF-16LE with the terminators the writer gave; other types
// are the writer's bytes. A key's record ("@key" in its folder) has the same
// layout with type REG_NONE, the key's name and no data.
//
// Files are written whole into a temporary file and renamed into place, so a
// reader sees an old or a new file. The parser still trusts nothing: a user's
// hive is read by root, and the user can put any bytes there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace platform::registry {

inline constexpr std::size_t kMaxValueDataBytes = 16u << 20;
inline constexpr std::size_t kMaxNameBytes = 65532;
inline constexpr std::size_t kRecordOverhead = 24;

struct ValueRecord {
  DWORD type = 0;
  std::wstring name;
  std::string data;  // as stored
};

// What the first kRecordHeadBytes of a record tell.
inline constexpr std::size_t kRecordHeadBytes = 20;
struct RecordHead {
  DWORD type = 0;
  std::uint32_t nameBytes = 0;
  std::uint32_t dataBytes = 0;
};
// False unless `head` starts a record (magic, version, lengths in bounds)
// whose lengths add up to `fileBytes`, the size of its whole file. The name,
// data and checksum are not looked at.
bool ParseRecordHead(std::string_view head, std::uint64_t fileBytes, RecordHead& out);

std::string EncodeValueRecord(const ValueRecord& record);
// False for anything but a whole, well-formed record (bad magic, version,
// lengths, checksum, or a name holding a NUL).
bool ParseValueRecord(std::string_view bytes, ValueRecord& out);

// The CRC-32 a record ends with, over `bytes` (everything before it).
std::uint32_t RecordChecksum(std::string_view bytes);

bool IsStringType(DWORD type);
// The stored form of data as a caller passes it: string types arrive as
// wchar_t arrays (a trailing partial wchar_t is dropped) and are stored as
// UTF-16LE; other types are kept byte for byte.
std::string ToStoredData(DWORD type, const void* data, std::size_t bytes);
// The caller's form of stored data: the inverse of ToStoredData.
std::string FromStoredData(DWORD type, std::string_view stored);

}  // namespace platform::registry
