// Filling resource strings: a string of the bundle names where its values go
// with "%s", "%d" and "%u", and the program passes the values. The string
// is never used as a format string: only those placeholders are filled, each
// with the next value as that value's own kind, so a translated string with
// a placeholder too many, too few or of another kind can change the words
// shown but never what is read from memory.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace platform::resources {

// One value for a placeholder: a text or a number.
class ResourceArg {
 public:
  ResourceArg(std::wstring_view text) : m_value(std::wstring(text)) {}
  ResourceArg(const std::wstring& text) : m_value(text) {}
  ResourceArg(const wchar_t* text) : m_value(std::wstring(text != nullptr ? text : L"")) {}
  ResourceArg(int number) : m_value(static_cast<std::int64_t>(number)) {}
  ResourceArg(long number) : m_value(static_cast<std::int64_t>(number)) {}
  ResourceArg(long long number) : m_value(static_cast<std::int64_t>(number)) {}
  ResourceArg(unsigned number) : m_value(static_cast<std::uint64_t>(number)) {}
  ResourceArg(unsigned long number) : m_value(static_cast<std::uint64_t>(number)) {}
  ResourceArg(unsigned long long number) : m_value(static_cast<std::uint64_t>(number)) {}

  // The value as text: a text as it is, a number in decimal.
  std::wstring Text() const;

 private:
  std::variant<std::wstring, std::int64_t, std::uint64_t> m_value;
};

// The string with its placeholders filled in order. "%s" (also "%ls" and
// "%S"), "%d", "%i" and "%u" take the next value; "%%" is one percent sign;
// any other "%" stays as written and takes nothing. A placeholder with no
// value left becomes empty; values left over are not shown.
std::wstring FormatResourceString(std::wstring_view pattern, std::initializer_list<ResourceArg> args);

}  // namespace platform::resources
