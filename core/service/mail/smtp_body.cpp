#include "core/service/mail/smtp_body.h"

#include <cstring>

namespace core::service::mail {
namespace {

// The position of the first CR or LF at or after `from`; the size when none.
std::size_t NextLineEnd(std::string_view data, std::size_t from) {
  const char* begin = data.data() + from;
  const std::size_t left = data.size() - from;
  const void* lf = std::memchr(begin, '\n', left);
  const std::size_t lfAt = lf ? static_cast<const char*>(lf) - begin : left;
  const void* cr = std::memchr(begin, '\r', lfAt);
  return from + (cr ? static_cast<const char*>(cr) - begin : lfAt);
}

}  // namespace

std::size_t CSmtpBodyScanner::Feed(std::string_view data, std::string& out) {
  std::size_t at = 0;
  // Runs of ordinary bytes are copied whole.
  std::size_t runStart = 0;
  const auto flush = [&](std::size_t end) {
    if (end > runStart) out.append(data.data() + runStart, end - runStart);
  };
  while (at < data.size() && m_state != State::kDone) {
    const char c = data[at];
    switch (m_state) {
      case State::kLineStart:
      case State::kInLine:
        if (c == '\r' || c == '\n') {
          flush(at);
          if (c == '\r') {
            m_state = State::kCr;
          } else {
            out += "\r\n";
            m_state = State::kLineStart;
          }
          runStart = at + 1;
        } else if (c == '.' && m_state == State::kLineStart) {
          flush(at);
          m_state = State::kDot;
          runStart = at + 1;
        } else {
          // The rest of the line is copied as it is: find its end at once.
          m_state = State::kInLine;
          const std::size_t end = NextLineEnd(data, at + 1);
          at = end;
          continue;
        }
        break;
      case State::kCr:
        out += "\r\n";
        if (c == '\n') {
          m_state = State::kLineStart;
          runStart = at + 1;
        } else {
          // A lone CR ended the line; this byte begins the next.
          m_state = State::kLineStart;
          runStart = at;
          continue;  // look at it again, at a line's start
        }
        break;
      case State::kDot:
        if (c == '\n') {
          out += ".\r\n";
          m_state = State::kDone;
          runStart = at + 1;
        } else if (c == '\r') {
          m_state = State::kDotCr;
          runStart = at + 1;
        } else {
          // A dot-stuffed line (or one the server unstuffs alike): on as it is.
          out += '.';
          m_state = State::kInLine;
          runStart = at;
          continue;
        }
        break;
      case State::kDotCr:
        // ".\r" is the end whether an LF follows or not: a lone CR ends a
        // line here as anywhere.
        out += ".\r\n";
        m_state = State::kDone;
        if (c == '\n') {
          runStart = at + 1;
        } else {
          runStart = at;
          return at;
        }
        break;
      case State::kDone:
        break;
    }
    ++at;
  }
  if (m_state == State::kDone) return at;
  flush(at);
  return at;
}

void CSmtpBodyScanner::EndOfInput(std::string& out) {
  switch (m_state) {
    case State::kCr:
      out += "\r\n";
      m_state = State::kLineStart;
      break;
    case State::kDot:
      out += '.';
      m_state = State::kInLine;
      break;
    case State::kDotCr:
      out += ".\r\n";
      m_state = State::kDone;
      break;
    default:
      break;
  }
}

}  // namespace core::service::mail
