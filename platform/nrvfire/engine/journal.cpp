#include "platform/nrvfire/engine/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/nrvfire/engine/policy_model.h"

namespace platform::nrvfire {

Journal::Journal(const std::filesystem::path& file) : m_enabled(true) {
  if (!file.empty()) {
    m_fd.Reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  }
}

Journal::~Journal() = default;

void Journal::Write(const std::string& line) {
  if (!m_enabled) return;
  std::lock_guard lock(m_mutex);
  if (m_lines.size() == kMaxMemoryLines) m_lines.pop_front();
  m_lines.push_back(line);
  if (m_fd) {
    const std::string withEnd = line + "\n";
    std::size_t done = 0;
    while (done < withEnd.size()) {
      const ssize_t n = ::write(m_fd.Get(), withEnd.data() + done, withEnd.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  if (m_observer) m_observer(line);
}

std::vector<std::string> Journal::Lines() const {
  std::lock_guard lock(m_mutex);
  return {m_lines.begin(), m_lines.end()};
}

void Journal::Clear() {
  std::lock_guard lock(m_mutex);
  m_lines.clear();
}

void Journal::SetObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(m_mutex);
  m_observer = std::move(observer);
}

void Journal::AppendPart(std::string& line, NrvFire::FW_ACTION action) { line.append(ActionName(action)); }

void Journal::AppendPart(std::string& line, NrvFire::FW_DIRECTION direction) {
  line.append(direction == NrvFire::FW_DIRECTION_INBOUND ? "in" : "out");
}

std::string JournalValue(std::string_view text) {
  bool plain = !text.empty();
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '\\') plain = false;
  }
  if (plain) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u >= 0x7F) {
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string EndpointText(const NrvFire::FW_ADDRESS& address, std::uint16_t hostOrderPort) {
  std::string text;
  if (address.ipVersion == NrvFire::FW_IP_VERSION_4) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) text += '.';
      text += std::to_string(address.bytes[i]);
    }
  } else if (address.ipVersion == NrvFire::FW_IP_VERSION_6) {
    static constexpr char kHex[] = "0123456789abcdef";
    text = "[";
    for (int i = 0; i < 16; i += 2) {
      if (i > 0) text += ':';
      const unsigned group = static_cast<unsigned>(address.bytes[i]) << 8 | address.bytes[i + 1];
      for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(group >> shift) & 0xF];
    }
    text += "]";
  } else {
    text = "?";
  }
  return text + ":" + std::to_string(hostOrderPort);
}

}  // namespace platform::nrvfire
