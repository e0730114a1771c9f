// Feeds arbitrary text, as the categorisation server could send it, to the
// reader of its category masks.
//
// Input: read as UTF-16LE pairs, the server's answer. Whatever arrives, a
// mask is read only from a signed decimal number that fits 64 bits (white
// space around it aside), and then it is exactly that number.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "client/requests/category_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring reply;
  for (std::size_t i = 0; i + 1 < size; i += 2) reply.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));
  const std::optional<std::uint64_t> mask = client::requests::ReadCategoryMask(reply);

  // The same answer read the plain way: trimmed, one optional sign, digits.
  const auto space = [](wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); };
  std::size_t begin = 0;
  std::size_t end = reply.size();
  while (begin < end && space(reply[begin])) ++begin;
  while (end > begin && space(reply[end - 1])) --end;
  std::string narrow;
  for (std::size_t i = begin; i < end; ++i) {
    if (reply[i] > 0x7F) {
      if (mask) std::abort();  // no mask from text beyond ASCII
      return 0;
    }
    narrow.push_back(static_cast<char>(reply[i]));
  }
  // from_chars takes '-' but not '+'.
  std::string_view digits(narrow);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && (digits.front() == '+' || (narrow.front() == '+' && digits.front() == '-'))) {
    if (mask) std::abort();
    return 0;
  }
  std::int64_t value = 0;
  const auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const bool whole = error == std::errc() && at == digits.data() + digits.size() && !digits.empty();
  if (whole != mask.has_value()) std::abort();
  if (whole && *mask != static_cast<std::uint64_t>(value)) std::abort();
  return 0;
}
