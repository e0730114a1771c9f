#include "common/sync/url_decode.h"

namespace common::sync {
namespace {

// Deliberately not isxdigit(): that depends on the locale, and bytes from
// 0x80 up must never count as digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string UrlDecodeValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i + 2 < text.size()) {
    int high = text[i] == '%' ? HexValue(text[i + 1]) : -1;
    int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 3;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace common::sync
