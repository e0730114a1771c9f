// The broadcasts a user's client sends to the socket filter of every program
// of that user, and their form on the wire: one datagram of exactly
// kBroadcastSize bytes, the message number in little-endian order. The
// numbers are those the client has always posted to the filters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::sink {

inline constexpr std::uint32_t kSinkPing = 0xAF00;
inline constexpr std::uint32_t kSinkDropConnections = 0xAF01;
inline constexpr std::uint32_t kSinkRefreshUserData = 0xAF02;

inline constexpr std::size_t kBroadcastSize = 4;

// The start of a sink's answer to a ping; the program's path follows.
inline constexpr const char* kPingAnswerPrefix = "Lookward LSP responding to ping!\r\n";

inline std::array<unsigned char, kBroadcastSize> EncodeBroadcast(std::uint32_t message) {
  return {static_cast<unsigned char>(message), static_cast<unsigned char>(message >> 8),
          static_cast<unsigned char>(message >> 16), static_cast<unsigned char>(message >> 24)};
}

// The message number of a datagram; nullopt when it is not kBroadcastSize
// bytes long.
inline std::optional<std::uint32_t> DecodeBroadcast(std::span<const unsigned char> bytes) {
  if (bytes.size() != kBroadcastSize) return std::nullopt;
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace platform::sink
