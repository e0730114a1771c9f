// Feeds arbitrary YMSG traffic, in arbitrary chunks and byte forms, to the
// Yahoo monitor (input form: im_monitor_feed.h), and the pair parser and the
// formatting stripper to themselves. No complete packet is ever left in a
// buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/requests/im_yahoo_monitor.h"
#include "im_monitor_feed.h"

namespace {

void CheckNoWholePacket(const client::requests::im::Units& buffer) {
  if (buffer.empty()) return;
  if (buffer.size() >= 4 && std::u16string_view(buffer).substr(0, 4) != u"YMSG") std::abort();
  const auto length = client::requests::im::ReadWord16(buffer, 8);
  if (length && buffer.size() >= 20u + *length) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  im_fuzz::NullOutput output;
  client::requests::im::CProtocolStateYIM monitor(output);
  im_fuzz::Feed(monitor, data, size, [&] {
    CheckNoWholePacket(monitor.InboundBuffer());
    CheckNoWholePacket(monitor.OutboundBuffer());
  });
  const client::requests::im::Units units = im_fuzz::ToUnits(data, size, size > 0 ? data[0] % 3 : 0);
  const auto message = client::requests::im::ParseYahooMessage(units, L"4");
  if (message.found && message.text.size() > units.size()) std::abort();
  const std::wstring stripped = client::requests::im::StripYahooFormatting(client::requests::im::UnitsToText(units));
  if (stripped.size() > units.size()) std::abort();
  return 0;
}
