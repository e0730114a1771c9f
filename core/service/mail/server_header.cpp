#include "core/service/mail/server_header.h"

#include <cstdint>

namespace core::service::mail {

ServerHeaderState ParseServerHeader(std::string_view text) {
  if (text.empty()) return ServerHeaderState::Partial;
  if (text.size() > kServerHeaderLimit) return ServerHeaderState::Invalid;
  int parts = 1;
  int digits = 0;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || parts == 4) return ServerHeaderState::Invalid;
      ++parts;
      digits = 0;
      value = 0;
      continue;
    }
    if (c < '0' || c > '9') return ServerHeaderState::Invalid;
    // "01" would be read as octal by some and decimal by others.
    if (digits == 1 && value == 0) return ServerHeaderState::Invalid;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (++digits > 3 || value > 255) return ServerHeaderState::Invalid;
  }
  return parts == 4 && digits > 0 ? ServerHeaderState::Complete : ServerHeaderState::Partial;
}

bool IsRelayableServer(std::string_view address) {
  if (ParseServerHeader(address) != ServerHeaderState::Complete) return false;
  std::uint32_t first = 0;
  for (char c : address.substr(0, address.find('.'))) first = first * 10 + static_cast<std::uint32_t>(c - '0');
  // This host (0/8, 127/8) and groups (224/4 and above, broadcast).
  return first != 0 && first != 127 && first < 224;
}

std::optional<std::string> ReadServerHeader(IMailStream& client) {
  std::string text;
  char buffer[kServerHeaderLimit];
  while (true) {
    const long got = client.Receive(buffer, kServerHeaderLimit - text.size());
    if (got <= 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(got));
    const ServerHeaderState state = ParseServerHeader(text);
    if (state == ServerHeaderState::Invalid) return std::nullopt;
    if (state == ServerHeaderState::Complete) break;
    if (text.size() >= kServerHeaderLimit) return std::nullopt;
  }
  if (!IsRelayableServer(text)) return std::nullopt;
  return text;
}

}  // namespace core::service::mail
