#include "core/service/requests/request_numbers.h"

#include <limits>

namespace core::service {
namespace {

struct Leading {
  bool negative = false;
  bool overflow = false;  // the digits exceed 64 bits
  std::uint64_t magnitude = 0;
};

bool IsBlank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

Leading ReadLeading(std::wstring_view text) {
  Leading out;
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) out.negative = text[i++] == L'-';
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - L'0');
    if (out.magnitude > (kMax - digit) / 10) {
      out.overflow = true;
      continue;
    }
    if (!out.overflow) out.magnitude = out.magnitude * 10 + digit;
  }
  return out;
}

}  // namespace

std::int32_t ReadSigned32(std::wstring_view text) {
  const Leading n = ReadLeading(text);
  constexpr std::uint64_t kPositiveLimit = 0x7FFFFFFFu;
  if (n.negative) {
    if (n.overflow || n.magnitude > kPositiveLimit + 1) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(n.magnitude));
  }
  if (n.overflow || n.magnitude > kPositiveLimit) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(n.magnitude);
}

std::uint64_t ReadUnsigned64(std::wstring_view text) {
  const Leading n = ReadLeading(text);
  if (n.overflow) return std::numeric_limits<std::uint64_t>::max();
  return n.negative ? ~n.magnitude + 1 : n.magnitude;
}

std::uint32_t ReadDword(std::wstring_view text) {
  const Leading n = ReadLeading(text);
  if (n.negative) {
    if (n.overflow || n.magnitude > 0x80000000u) return 0x80000000u;
    return static_cast<std::uint32_t>(~n.magnitude + 1);
  }
  if (n.overflow || n.magnitude > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(n.magnitude);
}

}  // namespace core::service
