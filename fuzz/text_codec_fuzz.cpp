// Every codec direction on arbitrary bytes, with the round trips that must
// hold whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text/codec.h"

using namespace platform::text;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // UTF-16LE: decoding keeps lone surrogates, so encoding again gives the
  // same bytes (without a final odd byte).
  const std::wstring fromUtf16 = Utf16LeToWide(bytes);
  Check(WideToUtf16Le(fromUtf16) == bytes.substr(0, size & ~std::size_t{1}));
  Check(Utf16Length(fromUtf16) == size / 2);
  Check(Utf16ToWide(WideToUtf16(fromUtf16)) == fromUtf16);

  // UTF-8: decoding gives valid code points only (no surrogates), so the
  // text survives a second trip exactly.
  const std::wstring fromUtf8 = Utf8ToWide(bytes);
  for (wchar_t c : fromUtf8) Check(c >= 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
  const std::string utf8 = WideToUtf8(fromUtf8);
  Check(Utf8ToWide(utf8) == fromUtf8);
  Check(fromUtf8.size() <= size);

  // Windows-1252 is a bijection on bytes.
  const std::wstring fromAnsi = Cp1252ToWide(bytes);
  Check(WideToCp1252(fromAnsi) == bytes);

  // Arbitrary 32-bit values as wide text: nothing may crash, lengths agree.
  std::wstring raw;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t v = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) | (std::uint32_t{data[i + 3]} << 24);
    raw.push_back(static_cast<wchar_t>(v));
  }
  Check(WideToUtf16Le(raw).size() == 2 * Utf16Length(raw));
  Check(WideToCp1252(raw).size() == raw.size());
  (void)Utf8ToWide(WideToUtf8(raw));
  return 0;
}
