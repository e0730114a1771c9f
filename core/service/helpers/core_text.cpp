#include "core/service/helpers/core_text.h"

namespace core::service {

std::wstring UShortToWString(std::uint16_t value) { return std::to_wstring(value); }

std::wstring Int64ToWString(std::int64_t value) { return std::to_wstring(value); }

std::wstring FormatDumpFieldNumber(std::wstring_view key, std::int64_t value) {
  return FormatDumpField(key, Int64ToWString(value));
}

std::wstring FormatAddressPort(std::wstring_view text, std::int32_t port) {
  std::wstring out(text);
  out.push_back(L':');
  out += std::to_wstring(static_cast<std::uint16_t>(port));
  return out;
}

}  // namespace core::service
