#include "resettool/stream_cipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace resettool {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The RC4 keystreams of the published vectors ("Key"/"Plaintext" ->
// BBF316E8D940AF0AD3, "Wiki"/"pedia" -> 1021BF0420): plaintext XOR
// ciphertext. Setup draws the first byte as the feedback byte.
TEST(StreamCipherTest, KeystreamIsRc4AfterTheFeedbackByte) {
  struct Case {
    std::string key;
    std::vector<std::uint8_t> stream;
  } cases[] = {
      {"Key", {0xEB, 0x9F, 0x77, 0x81, 0xB7, 0x34, 0xCA, 0x72, 0xA7}},
      {"Wiki", {0x60, 0x44, 0xDB, 0x6D, 0x41}},
  };
  for (const auto& c : cases) {
    CNvStreamCipher cipher;
    cipher.Setup(c.key, 1);
    for (std::size_t n = 1; n < c.stream.size(); ++n) EXPECT_EQ(cipher.NextByte(), c.stream[n]) << c.key << " " << n;
  }
  CNvStreamCipher unset;
  EXPECT_EQ(unset.NextByte(), 0);
}

// Worked by hand from the "Key" keystream: F = EB; 'P' ^ EB = BB, then
// ((BB ^ 9F) + 77) = 9B; 'l' ^ BB = D7, ((D7 ^ 81) + B7) = 0D. With two
// rounds 'P' goes on: ((9B ^ 81) + B7) = D1.
TEST(StreamCipherTest, EnciphersTheKnownAnswers) {
  struct Case {
    int rounds;
    std::string plain;
    std::vector<std::uint8_t> expected;
  } cases[] = {{1, "Pl", {0x9B, 0x0D}}, {2, "P", {0xD1}}, {0, "Pl", {0x9B, 0x0D}}};
  for (const auto& c : cases) {
    CNvStreamCipher cipher;
    cipher.Setup("Key", c.rounds);
    std::vector<std::uint8_t> out(c.plain.size());
    ASSERT_TRUE(cipher.Encipher(reinterpret_cast<const std::uint8_t*>(c.plain.data()), out.data(), out.size()));
    EXPECT_EQ(out, c.expected) << "rounds " << c.rounds;
    CNvStreamCipher back;
    back.Setup("Key", c.rounds);
    std::vector<std::uint8_t> plain(out.size());
    ASSERT_TRUE(back.Decipher(out.data(), plain.data(), out.size()));
    EXPECT_EQ(plain, Bytes(c.plain));
  }
}

TEST(StreamCipherTest, DecipherUndoesEncipherForAnyKeyAndRounds) {
  std::mt19937 random(7);
  for (const std::string& key : {std::string(), std::string("k"), std::string(kRegistryKey)}) {
    for (int rounds : {1, 2, 5}) {
      for (std::size_t length : {1u, 17u, 1000u}) {
        std::vector<std::uint8_t> plain(length);
        for (auto& b : plain) b = static_cast<std::uint8_t>(random());
        std::vector<std::uint8_t> sealed(length), opened(length);
        CNvStreamCipher a, b;
        a.Setup(key, rounds);
        b.Setup(key, rounds);
        ASSERT_TRUE(a.Encipher(plain.data(), sealed.data(), length));
        ASSERT_TRUE(b.Decipher(sealed.data(), opened.data(), length));
        EXPECT_EQ(opened, plain) << key << " " << rounds << " " << length;
      }
    }
  }
}

TEST(StreamCipherTest, EachValueStartsFromAFreshCipherAndBadArgumentsFail) {
  const auto value = Bytes("1234");
  EXPECT_EQ(EncipherValue(kRegistryKey, value.data(), value.size()),
            EncipherValue(kRegistryKey, value.data(), value.size()));
  EXPECT_NE(EncipherValue(kRegistryKey, value.data(), value.size()),
            EncipherValue(kLogSettingsKey, value.data(), value.size()));
  CNvStreamCipher cipher;
  cipher.Setup("Key");
  std::uint8_t out[4];
  EXPECT_FALSE(cipher.Encipher(nullptr, out, 4));
  EXPECT_FALSE(cipher.Encipher(value.data(), nullptr, 4));
  EXPECT_FALSE(cipher.Decipher(value.data(), out, 0));
}

}  // namespace
}  // namespace resettool
