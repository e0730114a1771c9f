// CStreamBuffer: the core's own copy of one chunk of a connection's data, or
// of a POST body collected from several chunks, with the text views the
// filter reads.
//
// A buffer made from an engine chunk of one piece reads the engine's memory
// directly (not owned, valid only during the engine's callback) until Own
// copies it; every other buffer owns its bytes. The text view always matches
// the bytes. A decision that may outlive the callback has its buffer owned
// before the callback returns, and takes no view of the bytes that it keeps
// across a wait begun before that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/nrvfire/fw_stream_io.h"

namespace core::service {

class CStreamBuffer {
 public:
  // A buffer of the chunk, or null when the I/O carries no bytes.
  static std::unique_ptr<CStreamBuffer> GetStream(const NrvFire::IStreamIo* io);

  // The chunk's bytes: none without an I/O or stream; the one piece's memory
  // itself; or a copy of several pieces in order. Never more bytes than the
  // pieces hold, even when the engine announces a larger total.
  explicit CStreamBuffer(const NrvFire::IStreamIo* io);
  // Takes the bytes (owned).
  explicit CStreamBuffer(std::string bytes);
  // Copies `length` bytes (owned).
  CStreamBuffer(const std::uint8_t* bytes, std::size_t length);

  // Takes `other`'s bytes: its copy when it owns one, else the same view of
  // the engine's memory. `other` is left empty.
  CStreamBuffer(CStreamBuffer&& other) noexcept;
  CStreamBuffer(const CStreamBuffer&) = delete;
  CStreamBuffer& operator=(const CStreamBuffer&) = delete;

  const std::uint8_t* data() const { return m_data; }
  std::uint64_t length() const { return m_length; }
  // True when the buffer holds its own copy of the bytes.
  bool owned() const { return m_owned; }

  // Makes the buffer hold its own copy of the bytes (nothing when it does).
  void Own();

  // The bytes as narrow text, NUL bytes included; a view of the engine's
  // memory until the buffer is owned.
  std::string_view GetText() const {
    return {reinterpret_cast<const char*>(m_data), static_cast<std::size_t>(m_length)};
  }
  // The bytes with every NUL byte replaced by 0xFF, followed by one NUL
  // (length + 1 characters).
  std::string GetPrintableText() const;
  // The printable text, percent-decoded when it contains "%".
  std::string GetDecodedText() const;

  // Adds `count` bytes after the present ones; the buffer then owns its
  // bytes. Nothing happens (false) when the buffer has no bytes yet, or when
  // the length would overflow.
  bool Append(const std::uint8_t* bytes, std::size_t count);

 private:
  void TakeOwnership();

  std::string m_text;                 // the bytes when owned; empty before
  const std::uint8_t* m_data = nullptr;
  std::uint64_t m_length = 0;
  bool m_owned = false;
};

}  // namespace core::service
