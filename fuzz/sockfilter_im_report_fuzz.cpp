// The filter's readers of what other programs hand it: a message time as
// the messenger core gives it (a text, or a date number), the request built
// from a message, and a datagram that reaches a program's message sink.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "platform/sink/sink_message.h"
#include "sockfilter/im/im_report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace im = sockfilter::im;
  (void)platform::sink::DecodeBroadcast(std::span<const unsigned char>(data, size));

  std::wstring text;
  for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));
  VARIANT value;
  value.vt = VT_BSTR;
  value.bstrVal = text.data();
  (void)im::MessageTime(value);

  if (size >= sizeof(double)) {
    double date = 0;
    std::memcpy(&date, data, sizeof date);
    (void)im::DateToUnixTime(date);
    value.vt = VT_DATE;
    value.date = date;
    (void)im::MessageTime(value);
  }
  const std::wstring half = text.substr(0, text.size() / 2);
  const std::wstring request = im::LogImRequest(size % 2 == 0, static_cast<std::int64_t>(size), half,
                                                text.substr(half.size()));
  if (request.rfind(L"PX:logim 1", 0) != 0) __builtin_trap();
  return 0;
}
