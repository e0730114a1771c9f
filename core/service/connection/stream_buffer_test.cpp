#include "core/service/connection/stream_buffer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace core::service {
namespace {

// An engine chunk made of the given pieces, announcing `total` bytes.
class FakeStream final : public NrvFire::IStreamData, public NrvFire::IStreamIo {
 public:
  FakeStream(std::vector<std::string> pieces, std::uint64_t total) : m_pieces(std::move(pieces)), m_total(total) {}
  explicit FakeStream(std::vector<std::string> pieces) : m_pieces(std::move(pieces)) {
    for (const auto& p : m_pieces) m_total += p.size();
  }

  std::uint32_t GetPieceCount() const override { return static_cast<std::uint32_t>(m_pieces.size()); }
  std::uint64_t GetTotalLength() const override { return m_total; }
  bool GetPiece(std::uint32_t index, NrvFire::FW_STREAM_PIECE* piece) const override {
    if (index >= m_pieces.size()) return false;
    piece->data = reinterpret_cast<const std::uint8_t*>(m_pieces[index].data());
    piece->length = m_pieces[index].size();
    return true;
  }
  const NrvFire::IStreamData* GetStream() const override { return this; }
  // The engine reuses its memory: every byte of piece `index` becomes `c`.
  void Overwrite(std::size_t index, char c) { m_pieces[index].assign(m_pieces[index].size(), c); }

  const std::string& piece(std::size_t i) const { return m_pieces[i]; }

 private:
  std::vector<std::string> m_pieces;
  std::uint64_t m_total = 0;
};

class NoStream final : public NrvFire::IStreamIo {
 public:
  const NrvFire::IStreamData* GetStream() const override { return nullptr; }
};

TEST(StreamBuffer, OnePieceReadsTheEnginesMemory) {
  FakeStream io({"GET / HTTP/1.1\r\n"});
  auto buffer = CStreamBuffer::GetStream(&io);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->data(), reinterpret_cast<const std::uint8_t*>(io.piece(0).data()));
  EXPECT_FALSE(buffer->owned());
  EXPECT_EQ(buffer->length(), io.piece(0).size());
  EXPECT_EQ(buffer->GetText(), io.piece(0));
  buffer.reset();
  EXPECT_EQ(io.piece(0), "GET / HTTP/1.1\r\n");  // still the engine's, intact
}

// A buffer kept past the engine's callback: its bytes are its own from then
// on, whatever becomes of the engine's memory.
TEST(StreamBuffer, OwnCopiesTheEnginesMemoryOnce) {
  FakeStream io({"GET / HTTP/1.1\r\n"});
  CStreamBuffer buffer(&io);
  buffer.Own();
  EXPECT_TRUE(buffer.owned());
  EXPECT_NE(buffer.data(), reinterpret_cast<const std::uint8_t*>(io.piece(0).data()));
  const std::uint8_t* const owned = buffer.data();
  buffer.Own();
  EXPECT_EQ(buffer.data(), owned);
  io.Overwrite(0, 'X');
  EXPECT_EQ(buffer.GetText(), "GET / HTTP/1.1\r\n");
  EXPECT_EQ(buffer.length(), 16u);

  CStreamBuffer none(static_cast<const NrvFire::IStreamIo*>(nullptr));
  none.Own();
  EXPECT_EQ(none.length(), 0u);
  EXPECT_EQ(none.GetText(), "");
}

// A chunk moves from the callback's stack into the decision that keeps it:
// a view stays on the engine's memory, and an owned copy (short enough to
// live inside the string, or not) is read from its new place, never from
// the buffer it left.
TEST(StreamBuffer, MovedBufferKeepsItsBytes) {
  struct Case {
    std::vector<std::string> pieces;
    bool own;
  };
  const std::vector<Case> cases = {
      {{"GET / HTTP/1.1\r\n"}, false},                            // the engine's memory, viewed
      {{"GET /"}, true},                                           // owned, short
      {{"GET /a-path-long-enough HTTP/1.1\r\n"}, true},            // owned, on the heap
      {{"GET ", "/"}, false},                                      // pieces: owned from the start
      {{"GET /a-path-long-enough ", "HTTP/1.1\r\n"}, false},
  };
  for (const Case& c : cases) {
    FakeStream io(c.pieces);
    std::string expected;
    for (const std::string& piece : c.pieces) expected += piece;
    std::optional<CStreamBuffer> from;
    from.emplace(&io);
    if (c.own) from->Own();
    const bool owned = from->owned();
    CStreamBuffer moved(std::move(*from));
    EXPECT_EQ(from->length(), 0u) << expected;
    EXPECT_EQ(from->data(), nullptr) << expected;
    from.reset();  // the old place is gone
    EXPECT_EQ(moved.owned(), owned) << expected;
    EXPECT_EQ(moved.GetText(), expected);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(moved.data()), moved.length()), expected);
    if (!owned) {
      EXPECT_EQ(moved.data(), reinterpret_cast<const std::uint8_t*>(io.piece(0).data())) << expected;
    }
    // Owned after the move, it no longer follows the engine's memory.
    moved.Own();
    io.Overwrite(0, 'X');
    EXPECT_EQ(moved.GetText(), expected);
  }
}

TEST(StreamBuffer, PiecesAreCopiedInOrderUpToTheTotal) {
  struct Case {
    std::vector<std::string> pieces;
    std::uint64_t total;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{"ab", "cd", "ef"}, 6, "abcdef"},
      {{"ab", "cd", "ef"}, 3, "abc"},     // stops when the total is reached
      {{"ab", "", "cd"}, 4, "abcd"},      // an empty piece in between
      {{"ab", "cd"}, 100, "abcd"},        // announced more than it holds: no junk
      {{"abc"}, 2, "ab"},                 // one piece, shorter total
      {{"abc"}, 50, "abc"},               // one piece, never read past it
  };
  for (const auto& c : cases) {
    FakeStream io(c.pieces, c.total);
    CStreamBuffer buffer(&io);
    EXPECT_EQ(buffer.GetText(), c.bytes) << c.total;
    EXPECT_EQ(buffer.length(), c.bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length()), c.bytes);
    EXPECT_EQ(buffer.owned(), c.pieces.size() > 1);
  }
}

TEST(StreamBuffer, NoBytesGiveNoBuffer) {
  NoStream none;
  FakeStream empty({}, 0);
  FakeStream zero({"abc"}, 0);
  EXPECT_EQ(CStreamBuffer::GetStream(nullptr), nullptr);
  EXPECT_EQ(CStreamBuffer::GetStream(&none), nullptr);
  EXPECT_EQ(CStreamBuffer::GetStream(&empty), nullptr);
  EXPECT_EQ(CStreamBuffer::GetStream(&zero), nullptr);
  CStreamBuffer buffer(&none);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(buffer.length(), 0u);
}

TEST(StreamBuffer, TextViews) {
  CStreamBuffer nul(std::string("A\0B", 3));
  EXPECT_EQ(nul.GetText(), std::string("A\0B", 3));
  EXPECT_EQ(nul.GetPrintableText(), std::string("A\xFF" "B\0", 4));

  CStreamBuffer encoded(std::string("q=a%20b&x=%2F\0", 14));
  EXPECT_EQ(encoded.GetDecodedText(), std::string("q=a b&x=/\xFF\0", 11));
  CStreamBuffer plain(std::string("no escapes"));
  EXPECT_EQ(plain.GetDecodedText(), std::string("no escapes\0", 11));
}

TEST(StreamBuffer, AppendKeepsOrderAndOwnsTheResult) {
  std::string body(1000, 'a');
  CStreamBuffer buffer(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  const std::string more(500, 'b');
  EXPECT_TRUE(buffer.Append(reinterpret_cast<const std::uint8_t*>(more.data()), more.size()));
  EXPECT_EQ(buffer.length(), 1500u);
  EXPECT_EQ(buffer.GetText(), body + more);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 1500), body + more);

  // Over engine memory: the engine's bytes stay as they are.
  FakeStream io({"abc"});
  CStreamBuffer chunk(&io);
  EXPECT_TRUE(chunk.Append(reinterpret_cast<const std::uint8_t*>("de"), 2));
  EXPECT_TRUE(chunk.owned());
  EXPECT_EQ(chunk.GetText(), "abcde");
  EXPECT_EQ(io.piece(0), "abc");

  // Without bytes nothing happens.
  CStreamBuffer empty(std::string{});
  EXPECT_FALSE(empty.Append(reinterpret_cast<const std::uint8_t*>("x"), 1));
  EXPECT_EQ(empty.length(), 0u);
  // A count that cannot fit is refused, not wrapped.
  EXPECT_FALSE(buffer.Append(reinterpret_cast<const std::uint8_t*>("x"), static_cast<std::size_t>(-1)));
  EXPECT_EQ(buffer.length(), 1500u);
}

}  // namespace
}  // namespace core::service
