#include "common/text/guid.h"

#include <cstdint>
#include <random>

#include "platform/text/random_bytes.h"

namespace common::text {

std::wstring NewGuidString() {
  std::uint8_t b[16];
  if (!platform::text::FillRandomBytes(b, sizeof b)) {
    std::random_device device;
    for (auto& x : b) x = static_cast<std::uint8_t>(device());
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::wstring out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back(L'-');
    out.push_back(L"0123456789abcdef"[b[i] >> 4]);
    out.push_back(L"0123456789abcdef"[b[i] & 0xF]);
  }
  return out;
}

}  // namespace common::text
