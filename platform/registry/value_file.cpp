#include "platform/registry/value_file.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/registry/winreg.h"
#include "platform/text/codec.h"

namespace platform::registry {
namespace {

constexpr char kMagic[4] = {'K', 'S', 'R', 'V'};
constexpr std::uint32_t kVersion = 1;

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = MakeCrcTable();

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t GetU32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

}  // namespace

std::uint32_t RecordChecksum(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string EncodeValueRecord(const ValueRecord& record) {
  std::string name = text::WideToUtf16Le(record.name);
  std::string out;
  out.reserve(kRecordOverhead + name.size() + record.data.size());
  out.append(kMagic, sizeof kMagic);
  PutU32(out, kVersion);
  PutU32(out, record.type);
  PutU32(out, static_cast<std::uint32_t>(name.size()));
  PutU32(out, static_cast<std::uint32_t>(record.data.size()));
  out += name;
  out += record.data;
  PutU32(out, RecordChecksum(out));
  return out;
}

bool ParseRecordHead(std::string_view head, std::uint64_t fileBytes, RecordHead& out) {
  if (head.size() < kRecordHeadBytes) return false;
  if (std::memcmp(head.data(), kMagic, sizeof kMagic) != 0) return false;
  if (GetU32(head, 4) != kVersion) return false;
  std::uint32_t nameBytes = GetU32(head, 12);
  std::uint32_t dataBytes = GetU32(head, 16);
  if (nameBytes > kMaxNameBytes || nameBytes % 2 != 0) return false;
  if (dataBytes > kMaxValueDataBytes) return false;
  // Both lengths are bounded above, so the sum cannot overflow.
  if (fileBytes != kRecordOverhead + std::uint64_t{nameBytes} + dataBytes) return false;
  out.type = GetU32(head, 8);
  out.nameBytes = nameBytes;
  out.dataBytes = dataBytes;
  return true;
}

bool ParseValueRecord(std::string_view bytes, ValueRecord& out) {
  RecordHead head;
  if (!ParseRecordHead(bytes, bytes.size(), head)) return false;
  std::uint32_t type = head.type;
  std::size_t nameBytes = head.nameBytes;
  std::size_t dataBytes = head.dataBytes;
  std::size_t crcAt = bytes.size() - 4;
  if (GetU32(bytes, crcAt) != RecordChecksum(bytes.substr(0, crcAt))) return false;
  std::wstring name = text::Utf16LeToWide(bytes.substr(20, nameBytes));
  if (name.find(L'\0') != std::wstring::npos) return false;
  out.type = type;
  out.name = std::move(name);
  out.data.assign(bytes.substr(20 + nameBytes, dataBytes));
  return true;
}

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::string ToStoredData(DWORD type, const void* data, std::size_t bytes) {
  if (data == nullptr || bytes == 0) return {};
  if (!IsStringType(type)) return std::string(static_cast<const char*>(data), bytes);
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data, text.size() * sizeof(wchar_t));
  return text::WideToUtf16Le(text);
}

std::string FromStoredData(DWORD type, std::string_view stored) {
  if (!IsStringType(type)) return std::string(stored);
  std::wstring text = text::Utf16LeToWide(stored);
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

}  // namespace platform::registry
