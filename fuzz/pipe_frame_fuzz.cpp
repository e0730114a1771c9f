// Feeds peer bytes to the pipe frame decoder in the splits the input chooses,
// and reads them once more from a socket the way the loops do (one read with
// room for a usual message, then straight into the message), which must come
// to the same frame.
//
// Input: byte 0 picks the maximum message size (so both the refusal and the
// reassembly paths are reached), byte 1 seeds the read sizes, the rest is
// what the peer sent. The decoder must take exactly one frame, agree with a
// plain reading of the header, and never hold much more than what arrived:
// with the maximum at 4 GiB a decoder that sized its buffer from the header
// would trip the fuzzer's malloc limit.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/base/fd_pair.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_frame_read.h"

using platform::pipe::FrameDecoder;
using platform::pipe::kFrameHeaderSize;
using platform::pipe::kMaxFrameLength;

namespace {

// What the peer sent, read from a socket whose peer then hung up: the frame
// it holds, TooLarge, or a hang-up before the frame was whole.
void CheckSocketRead(std::string_view bytes, std::size_t max) {
  using platform::pipe::detail::FrameRead;
  bytes = bytes.substr(0, 65536);  // within what a socket buffers
  platform::UniqueFd reader, writer;
  if (!platform::OpenSocketPair(reader, writer, SOCK_STREAM | SOCK_CLOEXEC)) std::abort();
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(writer.Get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(writer.Get(), SHUT_WR);
  FrameDecoder decoder(max);
  int err = 0;
  const FrameRead read = platform::pipe::detail::ReadFrame(reader.Get(), decoder, err);
  reader.Reset();
  writer.Reset();
  if (bytes.size() < kFrameHeaderSize) {
    if (read != FrameRead::Closed) std::abort();
    return;
  }
  std::uint32_t declared = 0;
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) {
    declared |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  if (declared > max) {
    if (read != FrameRead::Whole || decoder.state() != FrameDecoder::State::TooLarge) std::abort();
  } else if (bytes.size() - kFrameHeaderSize < declared) {
    if (read != FrameRead::Closed) std::abort();
  } else if (read != FrameRead::Whole || decoder.TakeMessage() != bytes.substr(kFrameHeaderSize, declared)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t maxes[] = {0, 1, 16, 1024, 65536, kMaxFrameLength};
  const std::size_t max = maxes[data[0] % (sizeof(maxes) / sizeof(maxes[0]))];
  std::uint32_t seed = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  CheckSocketRead(bytes, max);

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
