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
  // Runs of ordinary bytes are copied whole: from runStart up to where a
  // step stops the run.
  std::size_t runStart = 0;
  while (at < data.size() && m_state != State::kDone) {
    switch (m_state) {
      case State::kLineStart:
      case State::kInLine:
        at = InLine(data, at, runStart, out);
        break;
      case State::kCr:
        at = AfterCr(data[at], at, runStart, out);
        break;
      case State::kDot:
        at = AfterDot(data[at], at, runStart, out);
        break;
      case State::kDotCr:
        at = AfterDotCr(data[at], at, runStart, out);
        break;
      case State::kDone:
        break;
    }
  }
  if (m_state != State::kDone) AppendRun(data, runStart, at, out);
  return at;
}

void CSmtpBodyScanner::AppendRun(std::string_view data, std::size_t runStart, std::size_t end, std::string& out) {
  if (end > runStart) out.append(data.data() + runStart, end - runStart);
}

std::size_t CSmtpBodyScanner::InLine(std::string_view data, std::size_t at, std::size_t& runStart, std::string& out) {
  const char c = data[at];
  if (c == '\r' || c == '\n') {
    AppendRun(data, runStart, at, out);
    if (c == '\r') {
      m_state = State::kCr;
    } else {
      out += "\r\n";
      m_state = State::kLineStart;
    }
    runStart = at + 1;
    return at + 1;
  }
  if (c == '.' && m_state == State::kLineStart) {
    AppendRun(data, runStart, at, out);
    m_state = State::kDot;
    runStart = at + 1;
    return at + 1;
  }
  // The rest of the line is copied as it is: find its end at once.
  m_state = State::kInLine;
  return NextLineEnd(data, at + 1);
}

std::size_t CSmtpBodyScanner::AfterCr(char c, std::size_t at, std::size_t& runStart, std::string& out) {
  out += "\r\n";
  m_state = State::kLineStart;
  if (c == '\n') {
    runStart = at + 1;
    return at + 1;
  }
  // A lone CR ended the line; this byte begins the next: look at it again,
  // at a line's start.
  runStart = at;
  return at;
}

std::size_t CSmtpBodyScanner::AfterDot(char c, std::size_t at, std::size_t& runStart, std::string& out) {
  if (c == '\n') {
    out += ".\r\n";
    m_state = State::kDone;
    runStart = at + 1;
    return at + 1;
  }
  if (c == '\r') {
    m_state = State::kDotCr;
    runStart = at + 1;
    return at + 1;
  }
  // A dot-stuffed line (or one the server unstuffs alike): on as it is.
  out += '.';
  m_state = State::kInLine;
  runStart = at;
  return at;
}

std::size_t CSmtpBodyScanner::AfterDotCr(char c, std::size_t at, std::size_t& runStart, std::string& out) {
  // ".\r" is the end whether an LF follows or not: a lone CR ends a line
  // here as anywhere. A byte other than LF is the caller's: it is not used.
  out += ".\r\n";
  m_state = State::kDone;
  runStart = c == '\n' ? at + 1 : at;
  return runStart;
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
