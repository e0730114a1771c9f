#include "core/service/connection/tls_client_hello.h"

#include <cstdint>
#include <vector>

namespace core::service {
namespace {

constexpr unsigned char kHandshakeRecord = 0x16;
constexpr unsigned char kClientHello = 0x01;
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxRecord = 16384;  // a plaintext record's limit
constexpr std::uint16_t kServerNameExtension = 0;
constexpr unsigned char kHostName = 0;
constexpr std::size_t kMaxHostName = 255;

unsigned Byte(std::string_view data, std::size_t at) { return static_cast<unsigned char>(data[at]); }

// A cursor over the hello's body; every read checks the bytes are there.
class Reader {
 public:
  explicit Reader(std::string_view data) : m_data(data) {}
  bool Skip(std::size_t count) {
    if (m_data.size() < count) return false;
    m_data.remove_prefix(count);
    return true;
  }
  bool Number(std::size_t bytes, std::size_t& value) {
    if (m_data.size() < bytes) return false;
    value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | Byte(m_data, i);
    m_data.remove_prefix(bytes);
    return true;
  }
  // A vector with a length prefix of `bytes` bytes.
  bool Vector(std::size_t bytes, std::string_view& out) {
    std::size_t length = 0;
    if (!Number(bytes, length) || m_data.size() < length) return false;
    out = m_data.substr(0, length);
    m_data.remove_prefix(length);
    return true;
  }
  bool Empty() const { return m_data.empty(); }

 private:
  std::string_view m_data;
};

bool IsHostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The server_name extension's one host name.
bool ReadServerName(std::string_view extension, std::string& name) {
  Reader reader(extension);
  std::string_view list;
  if (!reader.Vector(2, list) || !reader.Empty()) return false;
  Reader entries(list);
  bool found = false;
  while (!entries.Empty()) {
    std::size_t type = 0;
    std::string_view entry;
    if (!entries.Number(1, type) || !entries.Vector(2, entry)) return false;
    if (type != kHostName) continue;
    // A server takes one name; which of two it takes is not ours to guess.
    if (found || entry.empty() || entry.size() > kMaxHostName) return false;
    for (char c : entry) {
      if (!IsHostNameByte(c)) return false;
    }
    found = true;
    name.assign(entry);
  }
  if (!found) return false;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return !name.empty() && name.back() != '.';
}

// The ClientHello's body: version, random, session id, cipher suites,
// compression methods, then the extensions (none in the oldest hellos).
TlsHelloStatus ReadHelloBody(std::string_view body, TlsClientHello& hello) {
  Reader reader(body);
  std::string_view sessionId, suites, compressions, extensions;
  if (!reader.Skip(2 + 32) || !reader.Vector(1, sessionId) || sessionId.size() > 32 || !reader.Vector(2, suites) ||
      suites.size() < 2 || suites.size() % 2 != 0 || !reader.Vector(1, compressions) || compressions.empty()) {
    return TlsHelloStatus::Malformed;
  }
  if (reader.Empty()) return TlsHelloStatus::Complete;
  if (!reader.Vector(2, extensions) || !reader.Empty()) return TlsHelloStatus::Malformed;
  Reader list(extensions);
  std::vector<std::size_t> seen;
  while (!list.Empty()) {
    std::size_t type = 0;
    std::string_view data;
    if (!list.Number(2, type) || !list.Vector(2, data)) return TlsHelloStatus::Malformed;
    // Servers refuse a hello with an extension twice.
    for (std::size_t earlier : seen) {
      if (earlier == type) return TlsHelloStatus::Malformed;
    }
    seen.push_back(type);
    if (type == kServerNameExtension && !ReadServerName(data, hello.serverName)) return TlsHelloStatus::Malformed;
  }
  return TlsHelloStatus::Complete;
}

// An SSL 2 compatible ClientHello: a two-byte header with the high bit set,
// the message type 1 and a version 3.x. It has no extensions.
TlsHelloStatus ReadSsl2Hello(std::string_view data, TlsClientHello& hello) {
  if (data.size() < 4) return TlsHelloStatus::Incomplete;
  if (Byte(data, 2) != kClientHello || Byte(data, 3) != 0x03) return TlsHelloStatus::NotTls;
  const std::size_t length = ((Byte(data, 0) & 0x7F) << 8) | Byte(data, 1);
  // Type, version and the three lengths of cipher specs, session id and
  // challenge come first.
  if (length < 9) return TlsHelloStatus::Malformed;
  if (data.size() < 2 + length) return TlsHelloStatus::Incomplete;
  hello.serverName.clear();
  hello.end = 2 + length;
  return TlsHelloStatus::Complete;
}

}  // namespace

bool MayBeginTlsHello(char first) {
  const auto byte = static_cast<unsigned char>(first);
  return byte == kHandshakeRecord || (byte & 0x80) != 0;
}

TlsHelloStatus ReadTlsClientHello(std::string_view data, TlsClientHello& hello) {
  hello = TlsClientHello{};
  if (data.empty()) return TlsHelloStatus::Incomplete;
  if ((Byte(data, 0) & 0x80) != 0) return ReadSsl2Hello(data, hello);
  if (Byte(data, 0) != kHandshakeRecord) return TlsHelloStatus::NotTls;
  if (data.size() >= 2 && Byte(data, 1) != 0x03) return TlsHelloStatus::NotTls;
  if (data.size() >= 3 && Byte(data, 2) > 0x04) return TlsHelloStatus::NotTls;

  // The hello may be cut over several handshake records.
  std::string message;
  std::size_t at = 0;
  for (;;) {
    if (data.size() < at + kRecordHeader) {
      return at + kRecordHeader > kMaxTlsHello ? TlsHelloStatus::Malformed : TlsHelloStatus::Incomplete;
    }
    if (Byte(data, at) != kHandshakeRecord || Byte(data, at + 1) != 0x03) return TlsHelloStatus::Malformed;
    const std::size_t length = (Byte(data, at + 3) << 8) | Byte(data, at + 4);
    if (length == 0 || length > kMaxRecord) return TlsHelloStatus::Malformed;
    const std::size_t recordEnd = at + kRecordHeader + length;
    if (recordEnd > kMaxTlsHello) return TlsHelloStatus::Malformed;
    if (data.size() < recordEnd) return TlsHelloStatus::Incomplete;
    message.append(data.substr(at + kRecordHeader, length));
    at = recordEnd;
    if (message.size() < 4) continue;
    if (static_cast<unsigned char>(message[0]) != kClientHello) return TlsHelloStatus::Malformed;
    const std::size_t bodyLength = (static_cast<std::size_t>(static_cast<unsigned char>(message[1])) << 16) |
                                   (static_cast<std::size_t>(static_cast<unsigned char>(message[2])) << 8) |
                                   static_cast<unsigned char>(message[3]);
    if (4 + bodyLength > kMaxTlsHello) return TlsHelloStatus::Malformed;
    if (message.size() < 4 + bodyLength) continue;
    // Another handshake message after the hello, in the same flight, is
    // not something a client sends before the server's answer.
    if (message.size() != 4 + bodyLength) return TlsHelloStatus::Malformed;
    const TlsHelloStatus status = ReadHelloBody(std::string_view(message).substr(4), hello);
    if (status == TlsHelloStatus::Complete) hello.end = at;
    return status;
  }
}

}  // namespace core::service
