#include "client/server/web_form.h"

#include "platform/text/codec.h"

namespace client::server {
namespace {

constexpr wchar_t kHexDigits[] = L"0123456789ABCDEF";

void AppendPercentGroup(std::wstring& out, unsigned byte) {
  out.push_back(L'%');
  out.push_back(kHexDigits[(byte >> 4) & 0xF]);
  out.push_back(kHexDigits[byte & 0xF]);
}

bool IsAsciiAlnum(wchar_t unit) {
  return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z') || (unit >= L'0' && unit <= L'9');
}

}  // namespace

std::wstring UrlEncodeWideChar(wchar_t unit) {
  std::wstring out;
  for (unsigned char byte : platform::text::WideToUtf8(std::wstring_view(&unit, 1))) AppendPercentGroup(out, byte);
  return out;
}

std::wstring UrlEncodeValue(std::wstring_view value) {
  std::wstring out;
  out.reserve(value.size() * 3);
  for (wchar_t unit : value) {
    if (IsAsciiAlnum(unit)) {
      out.push_back(unit);
    } else if (static_cast<std::uint32_t>(unit) <= 0xFF) {
      AppendPercentGroup(out, static_cast<unsigned>(unit));
    } else {
      out += UrlEncodeWideChar(unit);
    }
  }
  return out;
}

void AppendFormField(std::wstring& form, std::wstring_view name, std::wstring_view value) {
  if (!form.empty()) form.push_back(L'&');
  form.append(name);
  form.push_back(L'=');
  form += UrlEncodeValue(value);
}

void AppendFormFieldInt(std::wstring& form, std::wstring_view name, std::int32_t number) {
  AppendFormField(form, name, std::to_wstring(number));
}

}  // namespace client::server
