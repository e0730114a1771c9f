#include "resettool/stream_cipher.h"

#include <utility>

namespace resettool {

void CNvStreamCipher::Setup(std::string_view key, int rounds) {
  if (key.empty()) key = kDefaultKey;
  m_rounds = rounds > 1 ? rounds : 1;
  m_k1.assign(static_cast<std::size_t>(m_rounds), 0);
  m_k2.assign(static_cast<std::size_t>(m_rounds), 0);
  for (int n = 0; n < 256; ++n) m_keyed[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(n);
  std::uint8_t j = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    j = static_cast<std::uint8_t>(j + m_keyed[i] + static_cast<std::uint8_t>(key[i % key.size()]));
    std::swap(m_keyed[i], m_keyed[j]);
  }
  m_state = m_keyed;
  m_i = 0;
  m_j = 0;
  m_initialised = true;
  m_initialFeedback = NextByte();
  m_feedback = m_initialFeedback;
}

std::uint8_t CNvStreamCipher::NextByte() {
  if (!m_initialised) return 0;
  m_i = static_cast<std::uint8_t>(m_i + 1);
  m_j = static_cast<std::uint8_t>(m_j + m_state[m_i]);
  std::swap(m_state[m_i], m_state[m_j]);
  return m_state[static_cast<std::uint8_t>(m_state[m_i] + m_state[m_j])];
}

bool CNvStreamCipher::Encipher(const std::uint8_t* source, std::uint8_t* destination, std::size_t length) {
  if (source == nullptr || destination == nullptr || length == 0) return false;
  for (std::size_t n = 0; n < length; ++n) {
    std::uint8_t t = static_cast<std::uint8_t>(source[n] ^ m_feedback);
    m_feedback = t;
    for (int r = 0; r < m_rounds; ++r) {
      const std::uint8_t k1 = NextByte();
      const std::uint8_t k2 = NextByte();
      t = static_cast<std::uint8_t>((t ^ k1) + k2);
    }
    destination[n] = t;
  }
  return true;
}

bool CNvStreamCipher::Decipher(const std::uint8_t* source, std::uint8_t* destination, std::size_t length) {
  if (source == nullptr || destination == nullptr || length == 0) return false;
  for (std::size_t n = 0; n < length; ++n) {
    for (std::size_t r = 0; r < m_k1.size(); ++r) {
      m_k1[r] = NextByte();
      m_k2[r] = NextByte();
    }
    std::uint8_t c = source[n];
    for (std::size_t r = m_k1.size() - 1; r >= 1; --r) {
      c = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - m_k2[r]) ^ m_k1[r]);
    }
    const std::uint8_t p = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - m_k2[0]) ^ m_k1[0] ^ m_feedback);
    m_feedback = static_cast<std::uint8_t>(m_feedback ^ p);
    destination[n] = p;
  }
  return true;
}

std::vector<std::uint8_t> EncipherValue(std::string_view key, const std::uint8_t* data, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  CNvStreamCipher cipher;
  cipher.Setup(key, 1);
  if (!cipher.Encipher(data, out.data(), length)) out.clear();
  return out;
}

std::vector<std::uint8_t> DecipherValue(std::string_view key, const std::uint8_t* data, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  CNvStreamCipher cipher;
  cipher.Setup(key, 1);
  if (!cipher.Decipher(data, out.data(), length)) out.clear();
  return out;
}

}  // namespace resettool
