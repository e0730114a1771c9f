#include "platform/crypto/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace platform::crypto {
namespace {

std::string Hex(const Md5Digest& d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

TEST(Md5ContextTest, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 7 + 3);
  const std::string whole = Hex(Md5Of(data.data(), data.size()));
  // Pieces that end inside, at and across the 64-byte block boundaries.
  for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 999u}) {
    Md5Context md5;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      md5.Update(data.data() + at, std::min(piece, data.size() - at));
    }
    EXPECT_EQ(Hex(md5.Finish()), whole) << piece;
  }
}

TEST(Md5ContextTest, FinishStartsOver) {
  Md5Context md5;
  md5.Update("abc", 3);
  EXPECT_EQ(Hex(md5.Finish()), "900150983cd24fb0d6963f7d28e17f72");
  md5.Update(nullptr, 0);
  EXPECT_EQ(Hex(md5.Finish()), "d41d8cd98f00b204e9800998ecf8427e");
  Md5Context moved(std::move(md5));
  moved.Update("a", 1);
  EXPECT_EQ(Hex(moved.Finish()), "0cc175b9c0f1b6a831c399e269772661");
}

}  // namespace
}  // namespace platform::crypto
