#include "common/text/dump_format.h"

#include "common/text/conversions.h"

namespace common::text {

std::wstring FormatNameValue(std::wstring_view name, std::wstring_view value) {
  if (!value.empty() && value.back() == L'\0') value.remove_suffix(1);
  std::wstring out(name);
  out.push_back(L'=');
  if (value.empty()) {
    out.append(L"unassigned");
  } else {
    out.append(value);
  }
  out.push_back(L',');
  return out;
}

std::wstring FormatNameValue(std::wstring_view name, std::string_view ansiValue) {
  return FormatNameValue(name, std::wstring_view(AnsiToWide(ansiValue)));
}

std::wstring FormatNameValue(std::wstring_view name, std::uint64_t value) {
  return FormatNameValue(name, std::wstring_view(std::to_wstring(value)));
}

std::wstring FormatNameValue(std::wstring_view name, std::optional<std::uint64_t> value) {
  return value ? FormatNameValue(name, *value) : FormatNameValue(name, std::wstring_view());
}

std::wstring FormatNameChar(std::wstring_view name, wchar_t ch) {
  std::wstring out(name);
  out.push_back(L':');
  out.push_back(ch);
  return out;
}

std::wstring FormatNameChar(std::string_view ansiName, wchar_t ch) { return FormatNameChar(AnsiToWide(ansiName), ch); }

std::string PrintableCopy(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80) c = '0';
  }
  return out;
}

}  // namespace common::text
