// Feeds peer bytes to the pipe frame decoder in the splits the input chooses.
//
// Input: byte 0 picks the maximum message size (so both the refusal and the
// reassembly paths are reached), byte 1 seeds the read sizes, the rest is
// what the peer sent. The decoder must take exactly one frame, agree with a
// plain reading of the header, and never hold much more than what arrived:
// with the maximum at 4 GiB a decoder that sized its buffer from the header
// would trip the fuzzer's malloc limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/pipe/pipe_frame.h"

using platform::pipe::FrameDecoder;
using platform::pipe::kFrameHeaderSize;
using platform::pipe::kMaxFrameLength;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t maxes[] = {0, 1, 16, 1024, 65536, kMaxFrameLength};
  const std::size_t max = maxes[data[0] % (sizeof(maxes) / sizeof(maxes[0]))];
  std::uint32_t seed = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  FrameDecoder decoder(max);
  std::size_t used = 0;
  while (used < bytes.size() && !decoder.Done()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t step = 1 + (seed >> 16) % 97;
    std::span<char> room = decoder.Prepare(step);
    if (room.empty() || room.size() > step) std::abort();
    const std::size_t n = std::min(room.size(), bytes.size() - used);
    for (std::size_t i = 0; i < n; ++i) room[i] = bytes[used + i];
    decoder.Commit(n);
    used += n;
  }

  if (bytes.size() < kFrameHeaderSize) {
    if (decoder.Done()) std::abort();
    return 0;
  }
  std::uint32_t declared = 0;
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) {
    declared |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  if (decoder.DeclaredLength() != declared) std::abort();
  if (declared > max) {
    if (decoder.state() != FrameDecoder::State::TooLarge || used != kFrameHeaderSize) std::abort();
    return 0;
  }
  const std::size_t available = bytes.size() - kFrameHeaderSize;
  if (available < declared) {
    if (decoder.Done() || used != bytes.size() || decoder.Missing() != declared - available) std::abort();
    return 0;
  }
  if (decoder.state() != FrameDecoder::State::Complete || used != kFrameHeaderSize + declared) std::abort();
  if (decoder.TakeMessage() != bytes.substr(kFrameHeaderSize, declared)) std::abort();
  return 0;
}
