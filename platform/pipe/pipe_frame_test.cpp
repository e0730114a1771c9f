#include "platform/pipe/pipe_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::pipe {
namespace {

TEST(PipeFrame, ReassemblesAMessageFromAnySplit) {
  std::string message(3000, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  const std::string frame = EncodeFrame(message);
  ASSERT_EQ(frame.size(), message.size() + kFrameHeaderSize);
  EXPECT_EQ(frame.substr(0, 4), std::string("\xB8\x0B\0\0", 4));  // little-endian 3000

  for (std::size_t step : {1u, 2u, 3u, 5u, 1024u, 4000u}) {
    FrameDecoder decoder;
    std::size_t used = 0;
    while (used < frame.size() && !decoder.Done()) {
      used += decoder.Feed(std::string_view(frame).substr(used, step));
      if (decoder.state() == FrameDecoder::State::Payload) {
        EXPECT_EQ(decoder.Missing(), frame.size() - used) << step;
      }
    }
    ASSERT_EQ(decoder.state(), FrameDecoder::State::Complete) << step;
    EXPECT_EQ(used, frame.size());
    EXPECT_EQ(decoder.TakeMessage(), message) << step;
  }
}

TEST(PipeFrame, StopsAtTheEndOfTheFrameAndTakesEmptyMessages) {
  FrameDecoder decoder;
  const std::string two = EncodeFrame("") + EncodeFrame("next");
  EXPECT_EQ(decoder.Feed(two), kFrameHeaderSize);  // the bytes after the frame stay unread
  ASSERT_EQ(decoder.state(), FrameDecoder::State::Complete);
  EXPECT_EQ(decoder.TakeMessage(), "");
  EXPECT_EQ(decoder.state(), FrameDecoder::State::Header);  // taken: starts over
  EXPECT_EQ(decoder.Feed(std::string_view(two).substr(kFrameHeaderSize)), kFrameHeaderSize + 4);
  EXPECT_EQ(decoder.TakeMessage(), "next");
}

TEST(PipeFrame, RefusesALengthAboveTheMaximumBeforeStoringAnything) {
  struct Case {
    std::size_t max;
    std::uint32_t declared;
    FrameDecoder::State state;
  };
  const std::vector<Case> cases = {
      {100, 100, FrameDecoder::State::Payload},
      {100, 101, FrameDecoder::State::TooLarge},
      {0, 0, FrameDecoder::State::Complete},
      {0, 1, FrameDecoder::State::TooLarge},
      {kDefaultMaxMessageSize, 0xFFFFFFFFu, FrameDecoder::State::TooLarge},
  };
  for (const Case& c : cases) {
    FrameDecoder decoder(c.max);
    const auto header = EncodeFrameHeader(c.declared);
    const std::string bytes = std::string(header.data(), header.size()) + "payload";
    const std::size_t used = decoder.Feed(bytes);
    EXPECT_EQ(decoder.state(), c.state) << c.declared;
    if (c.state == FrameDecoder::State::TooLarge) {
      EXPECT_EQ(used, kFrameHeaderSize);
      EXPECT_TRUE(decoder.Prepare(1 << 20).empty());
      EXPECT_EQ(decoder.TakeMessage(), "");
    }
  }
}

}  // namespace
}  // namespace platform::pipe
