// One field text (see prefs_value.h) and typed readers of its values. Every
// getter works on the value ExtractPrefsValue gives, so a missing key reads
// as an empty value. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace common::fieldtext {

// Raised by PrefsText::GetMask64 when the value is too short to be a mask.
// Its code is the invalid-argument error E_INVALIDARG.
class PrefsValueError : public std::invalid_argument {
 public:
  PrefsValueError();
  HRESULT code() const noexcept { return E_INVALIDARG; }
};

class PrefsText {
 public:
  PrefsText() = default;

  // Replaces the text with a copy of `text`.
  void Assign(std::wstring_view text) { m_text.assign(text); }
  const std::wstring& Text() const { return m_text; }

  // The value of `key` (with its bars); empty when missing.
  std::wstring GetString(std::wstring_view key) const;
  // Leading white space, an optional sign and decimal digits up to the first
  // other character; 0 without digits. A number beyond 32 bits gives the
  // nearest of INT32_MIN and INT32_MAX.
  std::int32_t GetInt(std::wstring_view key) const;
  // True only when the value begins with a capital "Y" ("Y", "Yes").
  bool GetBool(std::wstring_view key) const;
  // Bit i (bit 0 the least significant) is set when character i of the value
  // is "1", for i from 0 to 63; any other character leaves it clear, and a
  // value of exactly 63 characters leaves bit 63 clear. Throws
  // PrefsValueError for a value of fewer than 63 characters (a missing key
  // included).
  std::uint64_t GetMask64(std::wstring_view key) const;
  // A decimal (or other standard-library) floating-point number at the start
  // of the value; 0 when none begins it.
  double GetDouble(std::wstring_view key) const;

 private:
  std::wstring m_text;
};

}  // namespace common::fieldtext
