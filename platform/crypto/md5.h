// MD5 (RFC 1321) computed piece by piece, for checksums the suite compares
// with values that other programs and the web service computed. MD5 here is a
// check value, never a protection against a deliberate forgery.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::crypto {

inline constexpr std::size_t kMd5DigestSize = 16;
using Md5Digest = std::array<std::uint8_t, kMd5DigestSize>;

class Md5Context {
 public:
  // Ready for the first Update. Throws std::bad_alloc when no context can be
  // made and std::runtime_error when the crypto library offers no MD5 (a
  // configuration restricted to FIPS algorithms).
  Md5Context();
  ~Md5Context();
  Md5Context(Md5Context&&) noexcept;
  Md5Context& operator=(Md5Context&&) noexcept;
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;

  // Feeds `size` bytes; any size, any number of pieces. A null `data` with
  // size 0 is allowed.
  void Update(const void* data, std::size_t size);
  // The digest of everything fed since construction or the last Finish; the
  // context then starts over with no input.
  Md5Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The digest of one buffer.
Md5Digest Md5Of(const void* data, std::size_t size);

}  // namespace platform::crypto
