// Fuzzed format strings against a fixed set of typed arguments of every kind,
// in wide and narrow form, into small limits and a small buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "platform/text/wformat.h"

using namespace platform::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t maxChars = data[0] % 64;
  const std::string narrow(reinterpret_cast<const char*>(data + 1), size - 1);
  std::wstring wide;
  for (std::size_t i = 1; i + 1 < size; i += 2) {
    // A high byte of 0xFF stands for a negative unit, which must stay text.
    wide.push_back(data[i + 1] == 0xFF ? static_cast<wchar_t>(-1 - data[i])
                                       : static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
  }
  const std::string ownedNarrow = "owned";
  const std::wstring ownedWide = L"w\x20AC\x4E2D";
  const char unterminated[3] = {'a', 'b', 'c'};
  const FormatArg args[] = {
      FormatArg(-1),
      FormatArg(0xFFFFFFFFu),
      FormatArg(static_cast<long long>(-9223372036854775807LL - 1)),
      FormatArg(18446744073709551615ull),
      FormatArg(true),
      FormatArg('\xE9'),
      FormatArg(L'\x1F600'),
      FormatArg(3.5),
      FormatArg(-1e308),
      FormatArg(std::numeric_limits<double>::quiet_NaN()),
      FormatArg("narrow"),
      FormatArg(L"wide"),
      FormatArg(static_cast<const char*>(nullptr)),
      FormatArg(static_cast<const wchar_t*>(nullptr)),
      FormatArg(ownedNarrow),
      FormatArg(ownedWide),
      FormatArg(std::string_view(unterminated, 3)),
      FormatArg(nullptr),
      FormatArg(static_cast<const void*>(&size)),
      FormatArg(static_cast<short>(-2)),
      FormatArg(1000000),
  };
  for (std::size_t n = 0; n <= std::size(args); n += 7) {
    const std::span<const FormatArg> some(args, n);
    if (FormatAv(narrow, some, maxChars).size() > maxChars) std::abort();
    if (FormatWv(wide, some, maxChars).size() > maxChars) std::abort();
  }
  wchar_t buf[16];
  const int written = FormatWToV(buf, maxChars % 17, wide, args);
  if (written > 15) std::abort();
  if (maxChars % 17 > 0 && written >= 0 && buf[written] != L'\0') std::abort();
  return 0;
}
