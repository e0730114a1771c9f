// ClientHello bytes for tests: what a TLS client sends first, with the
// server names, extensions and record cuts a test asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace core::service::testing {

inline std::string Be16(std::size_t value) {
  return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

inline std::string Be24(std::size_t value) {
  return {static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 8) & 0xFF),
          static_cast<char>(value & 0xFF)};
}

// One extension: type, then its data with a two-byte length.
inline std::string Extension(std::uint16_t type, const std::string& data) {
  return Be16(type) + Be16(data.size()) + data;
}

// The server_name extension naming `names` (host_name entries).
inline std::string ServerNameExtension(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += std::string(1, '\0') + Be16(name.size()) + name;
  return Extension(0, Be16(list.size()) + list);
}

// A ClientHello handshake message with `extensions` (none at all when
// `withExtensions` is false).
inline std::string ClientHelloMessage(const std::string& extensions, bool withExtensions = true) {
  std::string body = "\x03\x03" + std::string(32, 'r');     // version, random
  body += std::string(1, '\x20') + std::string(32, 's');    // session id
  body += Be16(4) + std::string("\x13\x01\x13\x02", 4);     // cipher suites
  body += std::string("\x01\x00", 2);                        // compression: null
  if (withExtensions) body += Be16(extensions.size()) + extensions;
  return std::string(1, '\x01') + Be24(body.size()) + body;
}

// The message in handshake records of at most `recordSize` bytes each.
inline std::string InRecords(const std::string& message, std::size_t recordSize = 16384) {
  std::string out;
  for (std::size_t at = 0; at < message.size(); at += recordSize) {
    const std::string part = message.substr(at, recordSize);
    out += std::string("\x16\x03\x01", 3) + Be16(part.size()) + part;
  }
  return out;
}

// A usual hello naming `name` (none when empty).
inline std::string ClientHello(const std::string& name) {
  std::string extensions = Extension(0x002b, std::string("\x02\x03\x04", 3));  // supported versions
  if (!name.empty()) extensions = ServerNameExtension({name}) + extensions;
  return InRecords(ClientHelloMessage(extensions));
}

}  // namespace core::service::testing
