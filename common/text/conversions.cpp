#include "common/text/conversions.h"

#include "platform/text/codec.h"

namespace common::text {
namespace {

template <class Ch>
std::basic_string_view<Ch> UpToNul(std::basic_string_view<Ch> text) {
  const auto nul = text.find(Ch{});
  return nul == std::basic_string_view<Ch>::npos ? text : text.substr(0, nul);
}

}  // namespace

std::string WideToUtf8(const wchar_t* text) { return text ? platform::text::WideToUtf8(text) : std::string(); }

std::string WideToUtf8(std::wstring_view text) { return platform::text::WideToUtf8(UpToNul(text)); }

std::string WideToNarrowString(std::wstring_view text) { return platform::text::WideToCp1252(text); }

std::string WideToAnsi(std::wstring_view text) { return platform::text::WideToCp1252(UpToNul(text)); }

std::string WideToAnsi(const wchar_t* text) { return text ? WideToAnsi(std::wstring_view(text)) : std::string(); }

std::wstring AnsiToWide(std::string_view text) { return platform::text::Cp1252ToWide(UpToNul(text)); }

std::wstring AnsiToWide(const char* text) { return text ? AnsiToWide(std::string_view(text)) : std::wstring(); }

std::wstring NarrowBytesToWide(const char* bytes, std::size_t count) {
  return bytes ? platform::text::Cp1252ToWide(std::string_view(bytes, count)) : std::wstring();
}

}  // namespace common::text
