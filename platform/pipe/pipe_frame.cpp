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

std::uint32_t DecodeFrameHeader(std::span<const char, kFrameHeaderSize> header) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) {
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
  }
  return length;
}

std::string EncodeFrame(std::string_view message) {
  const auto header = EncodeFrameHeader(static_cast<std::uint32_t>(message.size()));
  std::string frame(header.data(), header.size());
  frame.append(message);
  return frame;
}

FrameDecoder::FrameDecoder(std::size_t maxMessageSize) : m_max(std::min(maxMessageSize, kMaxFrameLength)) {}

void FrameDecoder::Reset() {
  m_state = State::Header;
  m_headerHave = 0;
  m_length = 0;
  m_message.clear();
  m_have = 0;
}

std::size_t FrameDecoder::Missing() const {
  switch (m_state) {
    case State::Header: return kFrameHeaderSize - m_headerHave;
    case State::Payload: return m_length - m_have;
    default: return 0;
  }
}

std::span<char> FrameDecoder::Prepare(std::size_t limit) {
  if (m_state == State::Header) {
    const std::size_t n = std::min(limit, kFrameHeaderSize - m_headerHave);
    return {m_header.data() + m_headerHave, n};
  }
  if (m_state != State::Payload) return {};
  const std::size_t n = std::min(limit, m_length - m_have);
  if (m_message.size() < m_have + n) m_message.resize(m_have + n);
  return {m_message.data() + m_have, n};
}

void FrameDecoder::Commit(std::size_t n) {
  if (n == 0) return;
  if (m_state == State::Header) {
    m_headerHave += std::min(n, kFrameHeaderSize - m_headerHave);
    if (m_headerHave < kFrameHeaderSize) return;
    m_length = DecodeFrameHeader(m_header);
    if (m_length > m_max) {
      m_state = State::TooLarge;
    } else {
      m_state = m_length == 0 ? State::Complete : State::Payload;
    }
    return;
  }
  if (m_state != State::Payload) return;
  m_have += std::min(n, m_length - m_have);
  if (m_have == m_length) {
    m_message.resize(m_have);
    m_state = State::Complete;
  }
}

std::size_t FrameDecoder::Feed(std::string_view data) {
  // A frame that comes whole in one piece (a question's answer mostly) is
  // taken in one copy, not piece by piece.
  if (m_state == State::Header && m_headerHave == 0 && data.size() >= kFrameHeaderSize) {
    const std::uint32_t length =
        DecodeFrameHeader(std::span<const char, kFrameHeaderSize>(data.data(), kFrameHeaderSize));
    if (length <= m_max && data.size() - kFrameHeaderSize >= length) {
      std::copy_n(data.data(), kFrameHeaderSize, m_header.begin());
      m_headerHave = kFrameHeaderSize;
      m_length = length;
      m_message.assign(data.data() + kFrameHeaderSize, length);
      m_have = length;
      m_state = State::Complete;
      return kFrameHeaderSize + length;
    }
  }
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
  if (m_state != State::Complete) return {};
  std::string message = std::move(m_message);
  message.resize(m_length);
  Reset();
  return message;
}

}  // namespace platform::pipe
