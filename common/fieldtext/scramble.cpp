#include "common/fieldtext/scramble.h"

#include "platform/text/codec.h"

namespace common::fieldtext {

void ScrambleText(std::wstring& destination, std::wstring_view source) {
  std::u16string units = platform::text::WideToUtf16(source);
  for (char16_t& u : units) u = ScrambleUnit(u);
  destination = platform::text::Utf16ToWide(units);
}

void UnscrambleText(std::wstring_view source, std::wstring& destination) { ScrambleText(destination, source); }

void ScrambleNarrowText(std::wstring& destination, std::string_view source) {
  destination.clear();
  destination.reserve(source.size());
  for (char b : source) destination.push_back(static_cast<wchar_t>(255 - static_cast<unsigned char>(b)));
}

void ScrambleBytes(std::string_view source, std::string& destination) {
  destination.clear();
  destination.reserve(source.size());
  for (char b : source) destination.push_back(static_cast<char>(255 - static_cast<unsigned char>(b)));
}

}  // namespace common::fieldtext
