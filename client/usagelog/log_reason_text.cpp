#include "client/usagelog/log_reason_text.h"

#include <cstdint>
#include <cwctype>
#include <exception>
#include <string>

#include "platform/resources/resource_module.h"

namespace client::usagelog {
namespace {

// The localisation string of each category bit; 0 for a bit without a name.
int CategoryStringId(int bit) {
  if (bit <= 34) return 801 + bit;
  if (bit >= 36 && bit <= 39) return 844 + (bit - 36);
  if (bit == 46) return 836;
  if (bit == 47) return 837;
  if (bit == 49) return 838;
  if (bit >= 51 && bit <= 55) return 839 + (bit - 51);
  return 0;
}

void TrimRight(std::wstring& text) {
  while (!text.empty() && std::iswspace(text.back())) text.pop_back();
}

}  // namespace

std::wstring GetLogReasonText(const std::wstring& field, bool flag, const std::function<std::wstring(int id)>& text) {
  const auto load = [&](int id) -> std::wstring {
    if (text) return text(id);
    const auto module = platform::resources::CurrentModule();
    return module ? module->LoadString(id) : std::wstring();
  };
  if (field == L"ovr") return load(flag ? 643 : 644);
  if (field == L"kwd") return load(flag ? 645 : 644);
  std::int64_t mask = 0;
  try {
    std::size_t used = 0;
    mask = std::stoll(field, &used, 10);
  } catch (const std::exception&) {
    mask = 0;
  }
  std::wstring out;
  for (int bit = 0; bit < 64; ++bit) {
    if ((static_cast<std::uint64_t>(mask) & (std::uint64_t{1} << bit)) == 0) continue;
    if (const int id = CategoryStringId(bit); id != 0) out += load(id);
    TrimRight(out);
    out += L", ";
  }
  TrimRight(out);
  if (!out.empty()) out.pop_back();
  const std::size_t first = out.find_first_not_of(L" \t\r\n");
  return first == std::wstring::npos ? std::wstring() : out.substr(first);
}

}  // namespace client::usagelog
