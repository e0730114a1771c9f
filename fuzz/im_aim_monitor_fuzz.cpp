// Feeds arbitrary OSCAR traffic, in arbitrary chunks and byte forms, to the
// AIM and ICQ monitor (input form: im_monitor_feed.h). Outbound, no complete
// frame is ever left unparsed in the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/requests/im_aim_monitor.h"
#include "im_monitor_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  im_fuzz::NullOutput output;
  client::requests::im::CProtocolStateAIMICQ monitor(output);
  im_fuzz::Feed(monitor, data, size, [&] {
    const auto& out = monitor.OutboundBuffer();
    if (out.empty()) return;
    if (out[0] != u'*') std::abort();
    const auto length = client::requests::im::ReadWord16(out, 4);
    if (length && out.size() >= 6u + *length) std::abort();
  });
  return 0;
}
