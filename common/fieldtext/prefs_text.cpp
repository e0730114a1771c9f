#include "common/fieldtext/prefs_text.h"

#include <cwchar>
#include <limits>

#include "common/fieldtext/prefs_value.h"

namespace common::fieldtext {

namespace {

constexpr std::size_t kMaskBits = 64;

}  // namespace

PrefsValueError::PrefsValueError() : std::invalid_argument("field value too short for a 64-bit mask") {}

std::wstring PrefsText::GetString(std::wstring_view key) const { return ExtractPrefsValue(key, m_text); }

std::int32_t PrefsText::GetInt(std::wstring_view key) const {
  const std::wstring value = GetString(key);
  // The settings were written where a long has 32 bits, so an out-of-range
  // number saturates there, not at 64 bits.
  const long long n = std::wcstoll(value.c_str(), nullptr, 10);
  if (n > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (n < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(n);
}

bool PrefsText::GetBool(std::wstring_view key) const {
  const std::wstring value = GetString(key);
  return !value.empty() && value.front() == L'Y';
}

std::uint64_t PrefsText::GetMask64(std::wstring_view key) const {
  const std::wstring value = GetString(key);
  // Bit 63 may read the value's terminator, so 63 characters are enough.
  if (value.size() < kMaskBits - 1) throw PrefsValueError();
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < kMaskBits && i < value.size(); ++i) {
    if (value[i] == L'1') mask |= std::uint64_t{1} << i;
  }
  return mask;
}

double PrefsText::GetDouble(std::wstring_view key) const {
  const std::wstring value = GetString(key);
  return std::wcstod(value.c_str(), nullptr);
}

}  // namespace common::fieldtext
