#include "core/service/mail/mail_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace core::service::mail {

CMailReader::Result CMailReader::TakeLine(std::string& line, std::size_t limit) {
  const std::size_t end = m_buffer.find('\n', m_scanned);
  if (end == std::string::npos) {
    if (m_buffer.size() >= limit) {
      // Keep memory bounded: the line is refused anyway, only its end
      // matters now.
      m_dropping = true;
      m_buffer.clear();
    }
    m_scanned = m_buffer.size();
    return Result::NeedMore;
  }
  m_scanned = 0;
  if (m_dropping || end + 1 > limit) {
    m_dropping = false;
    m_buffer.erase(0, end + 1);
    return Result::TooLong;
  }
  line.assign(m_buffer, 0, end + 1);
  m_buffer.erase(0, end + 1);
  return Result::Line;
}

CMailReader::Result CMailReader::ReadLine(std::string& line, std::size_t limit) {
  line.clear();
  for (;;) {
    const Result result = TakeLine(line, limit);
    if (result != Result::NeedMore) return result;
    if (!Fill()) return Result::Closed;
  }
}

bool CMailReader::Fill() {
  const std::size_t before = m_buffer.size();
  m_buffer.resize(before + m_receiveSize);
  const long got = m_stream.Receive(m_buffer.data() + before, m_receiveSize);
  m_buffer.resize(before + (got > 0 ? static_cast<std::size_t>(got) : 0));
  return got > 0;
}

bool CMailReader::HasLine(std::size_t limit) const {
  return m_buffer.size() >= limit || m_buffer.find('\n', m_scanned) != std::string::npos;
}

void CMailReader::Compact() {
  if (m_buffer.empty()) std::string().swap(m_buffer);
}

CMailReader::Result CMailReader::ReadSmtpReply(std::string& reply, std::size_t limit) {
  reply.clear();
  std::string line;
  for (;;) {
    const Result result = ReadLine(line, limit - std::min(limit, reply.size()));
    if (result != Result::Line) return result;
    reply += line;
    // "250-..." goes on; "250 ...", "250\r\n" or anything shorter ends it.
    if (line.size() < 4 || line[3] != '-') return Result::Line;
  }
}

bool CMailReader::ReadSome(std::string& out) {
  if (m_buffer.empty() && !Fill()) return false;
  m_scanned = 0;
  if (out.empty()) {
    out.swap(m_buffer);
  } else {
    out += m_buffer;
    m_buffer.clear();
  }
  return true;
}

CTerminatorScanner::CTerminatorScanner(bool afterLineEnd, bool holdPartial)
    : m_state(afterLineEnd ? 2 : 0), m_holdPartial(holdPartial) {}

std::size_t CTerminatorScanner::Feed(std::string_view data, std::string& piece) {
  std::size_t taken = 0;
  while (taken < data.size() && !Done()) {
    if (m_state == 0) {
      // Nothing matched yet: only a CR can begin the terminator.
      const void* cr = std::memchr(data.data() + taken, '\r', data.size() - taken);
      if (cr == nullptr) {
        taken = data.size();
        break;
      }
      taken = static_cast<std::size_t>(static_cast<const char*>(cr) - data.data());
    }
    const char c = data[taken++];
    if (c == kMessageTerminator[m_state]) {
      ++m_state;
    } else {
      // After a mismatch the match can only restart at a CR: no longer
      // proper prefix of the terminator ends any of its prefixes.
      m_state = c == '\r' ? 1 : 0;
    }
  }
  const std::size_t before = m_heldBytes.size();
  // The matched bytes are the stream's last ones; those that were really
  // received (the line end before the first byte may count) wait, unless
  // the answer is over.
  const std::size_t hold = Done() || !m_holdPartial ? 0 : std::min(m_state, before + taken);
  const std::size_t give = before + taken - hold;
  if (give <= before) {
    piece.append(m_heldBytes, 0, give);
    m_heldBytes.erase(0, give);
    m_heldBytes.append(data.substr(0, taken));
  } else {
    piece += m_heldBytes;
    piece.append(data.substr(0, give - before));
    m_heldBytes.assign(data.substr(give - before, taken - (give - before)));
  }
  return taken;
}

std::string CTerminatorScanner::TakeHeld() { return std::exchange(m_heldBytes, std::string()); }

bool ReadTerminatedPiece(CMailReader& reader, CTerminatorScanner& scanner, std::string& piece) {
  while (!scanner.Done()) {
    std::string data;
    if (!reader.ReadSome(data)) {
      piece += scanner.TakeHeld();
      return false;
    }
    const std::size_t before = piece.size();
    const std::size_t taken = scanner.Feed(data, piece);
    if (taken < data.size()) reader.Unread(std::string_view(data).substr(taken));
    // Bytes all held back as a possible terminator: read on for more.
    if (piece.size() > before || scanner.Done()) return true;
  }
  return true;
}

}  // namespace core::service::mail
