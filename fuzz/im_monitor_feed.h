// The input form shared by the instant-messaging monitor fuzz targets.
//
// Byte 0 picks how bytes become units: as the socket filter sends them, as
// the core sends them (sign-extended), or with every 0xC0 0x80 pair lost to
// U+FFFD. Then chunks: a header byte (top bit: inbound; low seven bits + 1:
// the chunk's length) and that many bytes. Every chunk is fed to the monitor,
// and after each one its buffers stay within their cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/requests/im_protocol_state.h"

namespace im_fuzz {

using client::requests::im::CProtocolStateBuffered;
using client::requests::im::Units;

class NullOutput final : public client::requests::im::ImMonitorOutput {
 public:
  void LogMessage(bool, int, const std::wstring& peer, const std::wstring& text) override {
    size += peer.size() + text.size();
  }
  void QueueWatch(const client::requests::im::ImWatchRequest&) override { ++size; }
  std::size_t size = 0;
};

inline Units ToUnits(const std::uint8_t* data, std::size_t size, int form) {
  Units units;
  for (std::size_t i = 0; i < size; ++i) {
    if (form == 2 && i + 1 < size && data[i] == 0xC0 && data[i + 1] == 0x80) {
      units += u"\uFFFD\uFFFD";
      ++i;
    } else if (form == 1 && data[i] > 127) {
      units += static_cast<char16_t>(0xFF00 | data[i]);
    } else {
      units += static_cast<char16_t>(data[i]);
    }
  }
  return units;
}

// Feeds the input to `monitor`; `check` runs after every chunk.
template <typename Check>
void Feed(CProtocolStateBuffered& monitor, const std::uint8_t* data, std::size_t size, Check check) {
  if (size == 0) return;
  const int form = data[0] % 3;
  std::size_t pos = 1;
  while (pos < size) {
    const bool inbound = (data[pos] & 0x80) != 0;
    const std::size_t length = (data[pos] & 0x7F) + 1u;
    ++pos;
    const std::size_t take = length < size - pos ? length : size - pos;
    monitor.OnData(inbound, ToUnits(data + pos, take, form));
    pos += take;
    if (monitor.InboundBuffer().size() > CProtocolStateBuffered::kMaxBufferUnits ||
        monitor.OutboundBuffer().size() > CProtocolStateBuffered::kMaxBufferUnits) {
      std::abort();
    }
    check();
  }
}

}  // namespace im_fuzz
