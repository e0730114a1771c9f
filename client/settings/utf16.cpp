#include "client/settings/utf16.h"

namespace client::settings {
namespace {

void PutUnit(std::string& out, unsigned unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

}  // namespace

std::string ToUtf16Bytes(std::wstring_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (wchar_t c : text) {
    const auto cp = static_cast<unsigned long>(c);
    if (cp > 0xFFFF && cp <= 0x10FFFF) {
      const unsigned long v = cp - 0x10000;
      PutUnit(out, 0xD800 + static_cast<unsigned>(v >> 10));
      PutUnit(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      PutUnit(out, static_cast<unsigned>(cp & 0xFFFF));
    }
  }
  return out;
}

std::wstring FromUtf16Bytes(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    unsigned unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      const unsigned low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(unit));
  }
  return out;
}

}  // namespace client::settings
