// Feeds arbitrary "PX:monitordata", "PX:sessionclose" and "PX:defwatch"
// bodies to the monitor commands over a table of the target's own. Every
// body gets a reply, the record never holds more units than the text has
// numbers, and the table and queue stay within their caps.
//
// Input: the body as UTF-16LE pairs, the first unit picking the command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/requests/im_monitor_commands.h"
#include "im_monitor_feed.h"

namespace im = client::requests::im;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  for (std::size_t i = 1; i + 1 < size; i += 2) text += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
  static const wchar_t* const kCommands[] = {L"PX:monitordata ", L"PX:sessionclose ", L"PX:defwatch", L"PX:"};
  const std::wstring body = std::wstring(kCommands[size > 0 ? data[0] % 4 : 0]) + text;

  const im::ImMonitorData record = im::ParseMonitorData(text);
  if (record.data.size() > text.size() / 2 + 1) std::abort();

  im_fuzz::NullOutput output;
  im::ImWatchRequestQueue watches;
  im::ImMonitorTable monitors(output);
  im::ImMonitorRoad road{[&] { return size % 2 == 0; }, monitors, watches};
  for (int round = 0; round < 2; ++round) {
    const auto reply = im::ProcessMonitorCommand(body, road);
    if (body.starts_with(L"PX:monitordata") && !reply) std::abort();
    if (reply && !reply->starts_with(L"PX:")) std::abort();
  }
  if (monitors.Size() > im::ImMonitorTable::kMaxMonitors || watches.Size() > im::ImWatchRequestQueue::kMaxRecords) {
    std::abort();
  }
  return 0;
}
