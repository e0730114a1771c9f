#include "platform/nrvfire/fw_guid.h"

#include <cstdint>
#include <cstdio>

namespace NrvFire {
namespace {

template <typename Char>
int HexValue(Char c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

template <typename Char>
bool ParseGuidText(std::basic_string_view<Char> text, GUID* guid) {
  if (guid == nullptr) return false;
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  // 32 hex digits with dashes after the 8th, 12th, 16th and 20th.
  std::uint8_t bytes[16] = {};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      continue;
    }
    const int value = HexValue(text[i]);
    if (value < 0) return false;
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] << 4 | value);
    ++digit;
  }
  GUID parsed{};
  parsed.Data1 = static_cast<DWORD>(bytes[0]) << 24 | static_cast<DWORD>(bytes[1]) << 16 |
                 static_cast<DWORD>(bytes[2]) << 8 | bytes[3];
  parsed.Data2 = static_cast<WORD>(bytes[4] << 8 | bytes[5]);
  parsed.Data3 = static_cast<WORD>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) parsed.Data4[i] = bytes[8 + i];
  *guid = parsed;
  return true;
}

}  // namespace

std::string FormatGuidUtf8(const GUID& guid) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

std::wstring FormatGuid(const GUID& guid) {
  const std::string text = FormatGuidUtf8(guid);
  return std::wstring(text.begin(), text.end());
}

bool ParseGuid(std::wstring_view text, GUID* guid) { return ParseGuidText(text, guid); }
bool ParseGuid(std::string_view text, GUID* guid) { return ParseGuidText(text, guid); }

}  // namespace NrvFire
