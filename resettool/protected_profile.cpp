#include "resettool/protected_profile.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "resettool/secure_record.h"
#include "resettool/stream_cipher.h"

namespace resettool {
namespace {

struct Header {
  std::uint32_t length = 0;
  std::uint32_t type = 0;
  bool enciphered = false;
  std::uint8_t digest[16] = {};
  bool magicGood = false;
};

std::string HeaderKey(std::string_view key) { return "_" + std::string(key); }

// atol: leading blanks, a sign, digits; anything after is ignored.
std::int32_t AtoL(std::string_view text) {
  const std::string copy(text.substr(0, 19));
  return static_cast<std::int32_t>(std::strtol(copy.c_str(), nullptr, 10));
}

}  // namespace

DWORD ReadProtectedProfileValue(std::string_view section, std::string_view key, DWORD* type, void* buffer,
                                DWORD* size, bool* enciphered, const ProfileFile& file) {
  if (buffer != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  const auto headerBytes = file.GetStruct(section, HeaderKey(key), kProfileHeaderBytes);
  Header header;
  if (!headerBytes) {
    // No header: plain text of the caller's size.
    header.type = kProfileTypeText;
    header.length = buffer != nullptr ? *size : kProfileDefaultTextBytes;
  } else {
    const std::uint8_t* h = headerBytes->data();
    header.magicGood = std::memcmp(h, kRecordMagic, 4) == 0;
    header.length = LoadLe32(h + 8);
    header.type = LoadLe32(h + 12);
    header.enciphered = LoadLe32(h + 16) == 1;
    std::memcpy(header.digest, h + 20, 16);
  }
  if (type != nullptr) *type = header.type;
  if (enciphered != nullptr) *enciphered = header.enciphered;
  if (buffer == nullptr) {
    if (size != nullptr) *size = header.length;
    return ERROR_SUCCESS;
  }
  if (*size < header.length) return ERROR_NOT_ENOUGH_MEMORY;

  if (header.enciphered) {
    const auto stored = file.GetStruct(section, key, header.length);
    if (!stored || stored->size() != header.length || !header.magicGood || header.length == 0 ||
        Md5Matches(stored->data(), stored->size(), header.digest) != 0) {
      return ERROR_INVALID_DATA;
    }
    const auto plain = DecipherValue(kLogSettingsKey, stored->data(), stored->size());
    if (plain.size() != stored->size()) return kErrorDecipher;
    std::memcpy(buffer, plain.data(), plain.size());
    *size = static_cast<DWORD>(plain.size());
    return ERROR_SUCCESS;
  }
  if (header.type == kProfileTypeText || header.type == kProfileTypeNumber) {
    const auto text = file.GetString(section, key);
    if (!text) return ERROR_FILE_NOT_FOUND;
    if (header.type == kProfileTypeNumber) {
      if (*size < 4) return ERROR_NOT_ENOUGH_MEMORY;
      const std::int32_t number = AtoL(*text);
      std::memcpy(buffer, &number, 4);
      *size = 4;
      return ERROR_SUCCESS;
    }
    const std::size_t bytes = std::min<std::size_t>(text->size(), *size > 0 ? *size - 1 : 0);
    std::memcpy(buffer, text->data(), bytes);
    if (*size > 0) static_cast<char*>(buffer)[bytes] = '\0';
    *size = static_cast<DWORD>(bytes + 1);
    return ERROR_SUCCESS;
  }
  const auto stored = file.GetStruct(section, key, header.length);
  if (!stored) return ERROR_INVALID_DATA;
  std::memcpy(buffer, stored->data(), stored->size());
  *size = static_cast<DWORD>(stored->size());
  return ERROR_SUCCESS;
}

DWORD WriteProtectedProfileValue(std::string_view section, std::string_view key, DWORD type, const void* data,
                                 DWORD size, bool encipher, ProfileFile& file) {
  if (data == nullptr || size == 0) return ERROR_INVALID_PARAMETER;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint8_t header[kProfileHeaderBytes] = {};
  std::memcpy(header, kRecordMagic, 4);
  StoreLe32(header + 4, 1);
  StoreLe32(header + 8, size);
  StoreLe32(header + 12, type);
  if (encipher) {
    const auto stored = EncipherValue(kLogSettingsKey, bytes, size);
    if (stored.size() != size) return kErrorCipherWrite;
    StoreLe32(header + 16, 1);
    if (Md5Digest(stored.data(), stored.size(), header + 20) != 0) return kErrorCipherWrite;
    const DWORD status = file.SetStruct(section, HeaderKey(key), header, sizeof header);
    if (status != ERROR_SUCCESS) return status;
    return file.SetStruct(section, key, stored.data(), stored.size());
  }
  if (type == kProfileTypeText) {
    const std::string text(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
    const DWORD status = file.SetString(section, key, text);
    if (status != ERROR_SUCCESS) return status;
    return file.DeleteKey(section, HeaderKey(key));
  }
  DWORD status = file.SetStruct(section, HeaderKey(key), header, sizeof header);
  if (status != ERROR_SUCCESS) return status;
  if (type == kProfileTypeNumber && size >= 4) {
    std::int32_t number = 0;
    std::memcpy(&number, bytes, 4);
    return file.SetString(section, key, std::to_string(number));
  }
  return file.SetStruct(section, key, bytes, size);
}

bool ReadProtectedNumber(std::string_view section, std::string_view key, const ProfileFile& file,
                         std::int32_t* value) {
  DWORD type = 0;
  DWORD size = 0;
  bool enciphered = false;
  if (ReadProtectedProfileValue(section, key, &type, nullptr, &size, &enciphered, file) != ERROR_SUCCESS ||
      type != kProfileTypeNumber) {
    return false;
  }
  std::vector<std::uint8_t> buffer(std::max<DWORD>(size, 4));
  DWORD room = static_cast<DWORD>(buffer.size());
  if (ReadProtectedProfileValue(section, key, &type, buffer.data(), &room, &enciphered, file) != ERROR_SUCCESS ||
      room != 4) {
    return false;
  }
  std::memcpy(value, buffer.data(), 4);
  return true;
}

DWORD WriteProtectedNumber(std::string_view section, std::string_view key, std::int32_t value, ProfileFile& file) {
  return WriteProtectedProfileValue(section, key, kProfileTypeNumber, &value, 4, true, file);
}

}  // namespace resettool
