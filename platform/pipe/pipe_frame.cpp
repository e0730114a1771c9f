#include "platform/pipe/pipe_frame.h"

#include <algorithm>
#include <cstring>

namespace platform::pipe {

std::array<char, kFrameHeaderSize> EncodeFrameHeader(std::uint32_t length) {
  std::array<char, kFrameHeaderSize> header{};
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) {
    header[i] = static_cast<char>((length >> (8 * i)) & 0xFFu);
  }
  return header;
}

std::string EncodeFrame(std::string_view message) {
  const auto header = EncodeFrameHeader(static_cast<std::uint32_t>(message.size()));
  std::string frame(header.data(), header.size());
  frame.append(message);
  return frame;
}

FrameDecoder::FrameDecoder(std::size_t maxMessageSize) : max_(std::min(maxMessageSize, kMaxFrameLength)) {}

void FrameDecoder::Reset() {
  state_ = State::Header;
  headerHave_ = 0;
  length_ = 0;
  message_.clear();
  have_ = 0;
}

std::size_t FrameDecoder::Missing() const {
  switch (state_) {
    case State::Header: return kFrameHeaderSize - headerHave_;
    case State::Payload: return length_ - have_;
    default: return 0;
  }
}

std::span<char> FrameDecoder::Prepare(std::size_t limit) {
  if (state_ == State::Header) {
    const std::size_t n = std::min(limit, kFrameHeaderSize - headerHave_);
    return {header_.data() + headerHave_, n};
  }
  if (state_ != State::Payload) return {};
  const std::size_t n = std::min(limit, length_ - have_);
  if (message_.size() < have_ + n) message_.resize(have_ + n);
  return {message_.data() + have_, n};
}

void FrameDecoder::Commit(std::size_t n) {
  if (n == 0) return;
  if (state_ == State::Header) {
    headerHave_ += std::min(n, kFrameHeaderSize - headerHave_);
    if (headerHave_ < kFrameHeaderSize) return;
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kFrameHeaderSize; ++i) {
      length |= static_cast<std::uint32_t>(static_cast<unsigned char>(header_[i])) << (8 * i);
    }
    length_ = length;
    if (length_ > max_) {
      state_ = State::TooLarge;
    } else {
      state_ = length_ == 0 ? State::Complete : State::Payload;
    }
    return;
  }
  if (state_ != State::Payload) return;
  have_ += std::min(n, length_ - have_);
  if (have_ == length_) {
    message_.resize(have_);
    state_ = State::Complete;
  }
}

std::size_t FrameDecoder::Feed(std::string_view data) {
  std::size_t used = 0;
  while (used < data.size() && !Done()) {
    std::span<char> room = Prepare(data.size() - used);
    if (room.empty()) break;
    std::memcpy(room.data(), data.data() + used, room.size());
    Commit(room.size());
    used += room.size();
  }
  return used;
}

std::string FrameDecoder::TakeMessage() {
  if (state_ != State::Complete) return {};
  std::string message = std::move(message_);
  message.resize(length_);
  Reset();
  return message;
}

}  // namespace platform::pipe
