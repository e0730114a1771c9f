// Feeds arbitrary MSN traffic, in arbitrary chunks and byte forms, to the MSN
// monitor (input form: im_monitor_feed.h). A buffer is only kept while its
// command is still arriving, so a kept buffer always begins with a command
// the monitor waits on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/requests/im_msn_monitor.h"
#include "im_monitor_feed.h"

namespace {

bool MayWait(const client::requests::im::Units& buffer) {
  if (buffer.size() < 4) return true;
  const std::u16string_view command = std::u16string_view(buffer).substr(0, 4);
  return command == u"MSG " || command == u"UBM " || command == u"UUM ";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  im_fuzz::NullOutput output;
  client::requests::im::CProtocolStateMSNM monitor(output, L"?");
  im_fuzz::Feed(monitor, data, size, [&] {
    if (!MayWait(monitor.InboundBuffer()) || !MayWait(monitor.OutboundBuffer())) std::abort();
  });
  return 0;
}
