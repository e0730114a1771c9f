#include "resettool/secure_record.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/md5.h"
#include "resettool/stream_cipher.h"

namespace resettool {
namespace {

constexpr std::size_t kDigestOffset = 16;

}  // namespace

int Md5Digest(const void* data, std::size_t length, std::uint8_t out[16]) {
  if ((data == nullptr && length != 0) || out == nullptr) return -1;
  const auto digest = platform::crypto::Md5Of(data, length);
  std::memcpy(out, digest.data(), digest.size());
  return 0;
}

int Md5Matches(const void* data, std::size_t length, const std::uint8_t expected[16]) {
  std::uint8_t actual[16];
  if (expected == nullptr || Md5Digest(data, length, actual) != 0) return -1;
  return std::memcmp(actual, expected, 16) == 0 ? 0 : -1;
}

std::vector<std::uint8_t> BuildSecureRecord(DWORD type, std::span<const std::uint8_t> value, std::string_view key) {
  if (value.empty()) return {};
  std::vector<std::uint8_t> record(kSecureHeaderBytes + value.size(), 0);
  const auto enciphered = EncipherValue(key, value.data(), value.size());
  if (enciphered.size() != value.size()) return {};
  std::copy(enciphered.begin(), enciphered.end(), record.begin() + kSecureHeaderBytes);
  std::memcpy(record.data(), kRecordMagic, 4);
  StoreLe32(record.data() + 4, kSecureVersion);
  StoreLe32(record.data() + 8, static_cast<std::uint32_t>(value.size()));
  StoreLe32(record.data() + 12, type);
  std::uint8_t digest[16];
  if (Md5Digest(record.data(), record.size(), digest) != 0) return {};
  std::memcpy(record.data() + kDigestOffset, digest, 16);
  return record;
}

DWORD CheckSecureRecord(std::span<const std::uint8_t> record, DWORD* type, DWORD* length) {
  if (record.size() < kSecureHeaderBytes) return ERROR_INVALID_DATA;
  std::vector<std::uint8_t> copy(record.begin(), record.end());
  std::uint8_t stored[16];
  std::memcpy(stored, copy.data() + kDigestOffset, 16);
  std::memset(copy.data() + kDigestOffset, 0, 16);
  if (Md5Matches(copy.data(), copy.size(), stored) != 0) return ERROR_INVALID_DATA;
  const std::uint32_t valueLength = LoadLe32(copy.data() + 8);
  if (static_cast<std::uint64_t>(valueLength) + kSecureHeaderBytes != copy.size()) return ERROR_INVALID_DATA;
  if (std::memcmp(copy.data(), kRecordMagic, 4) != 0) return ERROR_INVALID_DATA;
  if (type != nullptr) *type = LoadLe32(copy.data() + 12);
  if (length != nullptr) *length = valueLength;
  return ERROR_SUCCESS;
}

DWORD OpenSecureRecord(std::span<const std::uint8_t> record, std::string_view key, DWORD* type,
                       std::vector<std::uint8_t>* value) {
  DWORD length = 0;
  const DWORD status = CheckSecureRecord(record, type, &length);
  if (status != ERROR_SUCCESS) return status;
  if (value == nullptr) return ERROR_SUCCESS;
  if (length == 0) {
    value->clear();
    return kErrorDecipher;
  }
  *value = DecipherValue(key, record.data() + kSecureHeaderBytes, length);
  return value->size() == length ? ERROR_SUCCESS : kErrorDecipher;
}

}  // namespace resettool
