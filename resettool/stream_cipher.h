// The earlier product's stream cipher for its protected values: an RC4
// keystream whose first byte seeds a feedback byte, each plain byte chained
// into that feedback and then put through R rounds of keystream XOR and add.
// One cipher object serves one value: both directions start from a freshly
// set-up cipher, so the same value always enciphers to the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace resettool {

class CNvStreamCipher {
 public:
  // Keys the cipher; rounds below 1 count as 1. An empty key uses the
  // default key.
  void Setup(std::string_view key, int rounds = 1);
  // The next RC4 keystream byte; 0 before Setup.
  std::uint8_t NextByte();
  // Both process `length` bytes in order; false (nothing written) for a null
  // source or destination or a zero length.
  bool Encipher(const std::uint8_t* source, std::uint8_t* destination, std::size_t length);
  bool Decipher(const std::uint8_t* source, std::uint8_t* destination, std::size_t length);

 private:
  bool m_initialised = false;
  std::array<std::uint8_t, 256> m_keyed{};
  std::array<std::uint8_t, 256> m_state{};
  std::uint8_t m_i = 0;
  std::uint8_t m_j = 0;
  int m_rounds = 1;
  std::vector<std::uint8_t> m_k1;
  std::vector<std::uint8_t> m_k2;
  std::uint8_t m_initialFeedback = 0;
  std::uint8_t m_feedback = 0;
};

// The three keys of the program, GUID texts of 38 characters. Writer and
// reader must agree; values written under other keys do not read back.
inline constexpr std::string_view kLogSettingsKey = "{5B1C0E77-2A4D-4F08-9B3E-6C41D2A7E913}";
inline constexpr std::string_view kRegistryKey = "{A38E6F12-7C59-4B0A-8D21-F04E9C3B6D58}";
inline constexpr std::string_view kDefaultKey = "{0D7E4B91-3F62-4C8A-A5B0-19E8C7D2F346}";

// Enciphers or deciphers a whole value with a fresh cipher of one round.
std::vector<std::uint8_t> EncipherValue(std::string_view key, const std::uint8_t* data, std::size_t length);
std::vector<std::uint8_t> DecipherValue(std::string_view key, const std::uint8_t* data, std::size_t length);

}  // namespace resettool
