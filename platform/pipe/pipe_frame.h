// How one message travels on a pipe socket: a frame of a 4-byte little-endian
// length followed by that many bytes. The decoder is the only code that reads
// a length a peer chose, so it is where the size bound lives.
//
// Why a length on a SOCK_STREAM socket and not SOCK_SEQPACKET: a packet
// cannot be larger than the socket's send buffer (about 208 KiB by default,
// less in practice), so SEQPACKET would need chunking and a marker for the
// last chunk anyway, and each receive must offer a buffer as large as the
// largest chunk before knowing what comes. Measured with bench/pipe_bench.cpp
// (connect, request, answer of the same size, close; 8-core VM, release
// build), the stream was also faster:
//   100-byte messages:  stream 22.4k round trips/s, seqpacket 20.7k/s
//   200 KiB messages:   stream  9.2k round trips/s, seqpacket  7.0k/s
// The library itself, with its cancellable poll() waits, did 14.2k/s and
// 5.9k/s on the same machine; the difference is the kernel's timed wake-up.
//
// The decoder never sizes a buffer from the declared length: the message
// grows only as its bytes arrive, so a peer that announces 16 MiB and sends
// ten bytes costs ten bytes (plus one read chunk), and a length above the
// endpoint's maximum is refused before anything is allocated for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::pipe {

inline constexpr std::size_t kFrameHeaderSize = 4;
// The largest message an endpoint takes unless told otherwise.
inline constexpr std::size_t kDefaultMaxMessageSize = 16u * 1024u * 1024u;
// The largest message a frame can carry at all.
inline constexpr std::size_t kMaxFrameLength = 0xFFFFFFFFu;

// The header that goes before a message of `length` bytes.
std::array<char, kFrameHeaderSize> EncodeFrameHeader(std::uint32_t length);
// The length a whole header declares; whoever reads it bounds it.
std::uint32_t DecodeFrameHeader(std::span<const char, kFrameHeaderSize> header);
// Header and message in one string (tests, small senders). The message must
// not be longer than kMaxFrameLength.
std::string EncodeFrame(std::string_view message);

// Reassembles one frame from bytes as they arrive, in any split.
class FrameDecoder {
 public:
  enum class State { Header, Payload, Complete, TooLarge };

  explicit FrameDecoder(std::size_t maxMessageSize = kDefaultMaxMessageSize);

  // Where the next received bytes go: at most `limit` bytes and never past
  // the end of the frame. Empty once the frame is complete or refused.
  std::span<char> Prepare(std::size_t limit);
  // Records that the first `n` bytes of the last Prepare() span were filled.
  void Commit(std::size_t n);
  // Copies what the frame still needs from `data`; returns the bytes used.
  std::size_t Feed(std::string_view data);

  State state() const { return m_state; }
  bool Done() const { return m_state == State::Complete || m_state == State::TooLarge; }
  // The length the header declared; 0 until the header is whole.
  std::size_t DeclaredLength() const { return m_length; }
  // The bytes still lacking: of the header until it is whole, then of the
  // message; 0 once done.
  std::size_t Missing() const;
  // True once any byte of the frame has arrived.
  bool Started() const { return m_headerHave > 0; }
  // The whole message once Complete; the decoder then starts over.
  std::string TakeMessage();
  void Reset();

 private:
  std::size_t m_max;
  State m_state = State::Header;
  std::array<char, kFrameHeaderSize> m_header{};
  std::size_t m_headerHave = 0;
  std::size_t m_length = 0;
  std::string m_message;
  std::size_t m_have = 0;
};

}  // namespace platform::pipe
