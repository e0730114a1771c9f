#include "common/text/url.h"

#include <limits>
#include <vector>

#include "common/text/conversions.h"
#include "common/text/split.h"

namespace common::text {
namespace {

// The C library's atoi as Windows defines it: white space, sign, digits;
// an overflow gives the nearest limit instead of undefined behaviour.
std::int32_t ReadDecimal(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::int64_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    if (value > std::int64_t{1} << 32) value = std::int64_t{1} << 32;  // saturate, limits below
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::string GetUrlHost(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return {};
  }
  std::size_t end = rest.find('/');
  if (end == std::string_view::npos) end = rest.find(':');
  return std::string(rest.substr(0, end));
}

std::wstring GetUrlHost(std::wstring_view url) { return AnsiToWide(GetUrlHost(WideToNarrowString(url))); }

std::string GetUrlParameter(std::string_view url, std::string_view name) {
  std::size_t mark = url.find('?');
  if (mark == std::string_view::npos) mark = url.find('#');
  if (mark == std::string_view::npos) return {};
  std::string_view query = url.substr(mark + 1);
  query = query.substr(0, query.find(' '));
  std::string key(name);
  key.push_back('=');
  const std::size_t at = query.find(key);
  if (at == std::string_view::npos) return {};
  const std::string_view value = query.substr(at + key.size());
  return std::string(value.substr(0, value.find('&')));
}

bool ParseDottedQuad(std::wstring_view text, std::uint8_t& b1, std::uint8_t& b2, std::uint8_t& b3,
                     std::uint8_t& b4) {
  std::vector<std::string> pieces;
  SplitByAny(WideToUtf8(text), pieces, ".");
  if (pieces.size() != 4) return false;
  std::uint8_t* out[4] = {&b1, &b2, &b3, &b4};
  for (std::size_t i = 0; i < 4; ++i) *out[i] = static_cast<std::uint8_t>(ReadDecimal(pieces[i]) & 0xFF);
  return true;
}

std::uint32_t DottedQuadToAddress(std::wstring_view text) {
  std::uint8_t b[4];
  if (!ParseDottedQuad(text, b[0], b[1], b[2], b[3])) return 0;
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

std::optional<std::array<std::uint8_t, 4>> ParseStrictDottedQuad(std::wstring_view text) {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < bytes.size(); ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != L'.') return std::nullopt;
      ++pos;
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - L'0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    bytes[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return bytes;
}

}  // namespace common::text
