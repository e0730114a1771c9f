#include "platform/pipe/pipe_frame_read.h"

#include <sys/socket.h>

#include <cerrno>
#include <string_view>

namespace platform::pipe::detail {
namespace {

// A longer message is read in pieces of this size straight into its place.
constexpr std::size_t kLongReadChunk = 64 * 1024;

}  // namespace

FrameRead ReadFrame(int fd, FrameDecoder& decoder, int& err, std::string* readAhead, bool* maybeMore) {
  if (readAhead != nullptr && !readAhead->empty()) {
    const std::size_t used = decoder.Feed(*readAhead);
    readAhead->erase(0, used);
  }
  char first[kFirstReadSize];
  while (!decoder.Done()) {
    ssize_t n;
    std::size_t asked;
    const bool direct = decoder.state() == FrameDecoder::State::Payload && decoder.Missing() > sizeof(first);
    if (direct) {
      const std::span<char> room = decoder.Prepare(kLongReadChunk);
      asked = room.size();
      n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
      if (n > 0) decoder.Commit(static_cast<std::size_t>(n));
    } else {
      // Never more than the frame still lacks once its length is known.
      const std::size_t want = decoder.state() == FrameDecoder::State::Header ? sizeof(first) : decoder.Missing();
      asked = want;
      n = ::recv(fd, first, want, MSG_DONTWAIT);
      if (n > 0) {
        const std::string_view got(first, static_cast<std::size_t>(n));
        const std::size_t used = decoder.Feed(got);
        if (readAhead != nullptr && used < got.size()) readAhead->append(got.substr(used));
      }
    }
    if (maybeMore != nullptr) *maybeMore = n > 0 && static_cast<std::size_t>(n) == asked;
    if (n > 0) continue;
    if (n == 0) return FrameRead::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return FrameRead::More;
    err = errno;
    return FrameRead::Failed;
  }
  return FrameRead::Whole;
}

}  // namespace platform::pipe::detail
