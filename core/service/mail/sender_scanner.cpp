#include "core/service/mail/sender_scanner.h"

#include "core/service/helpers/core_text.h"
#include "core/service/mail/mail_address.h"

namespace core::service::mail {
namespace {

// No field name is longer than this; a longer one is not "From".
constexpr std::size_t kNameLimit = 64;
// A From value past this holds no single plain address.
constexpr std::size_t kValueLimit = 16 * 1024;

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void CSenderScanner::StartName(char c) {
  m_inFrom = false;
  m_anyField = true;
  m_name.clear();
  m_nameBlank = false;
  m_longName = false;
  m_state = State::kName;
  NameByte(c);
}

void CSenderScanner::NameByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (IsSpaceOrTab(c)) {
    m_nameBlank = true;  // only before the colon
  } else if (m_nameBlank || byte < 33 || byte > 126) {
    m_uncertain = true;  // a blank inside the name, or a byte no name holds
    m_state = State::kSkip;
  } else if (m_name.size() < kNameLimit) {
    m_name += c;
  } else {
    m_longName = true;
  }
}

void CSenderScanner::EndField() {
  if (m_name.empty()) {
    m_uncertain = true;
    m_state = State::kSkip;
    return;
  }
  if (!m_longName && IsEqualNoCase(m_name, "From")) {
    ++m_fromFields;
    m_inFrom = true;
    m_value.clear();
    m_state = State::kValue;
  } else {
    m_state = State::kSkip;
  }
}

bool CSenderScanner::Feed(std::string_view piece) {
  for (std::size_t i = 0; i < piece.size() && !m_done; ++i) {
    const char c = piece[i];
    switch (m_state) {
      case State::kStatusLine:
      case State::kSkip:
        if (c == '\n') m_state = State::kLineStart;
        break;
      case State::kLineStart:
        AtLineStart(c);
        break;
      case State::kCr:
      case State::kDotCr:
        AfterCr(c);
        break;
      case State::kDot:
        AfterDot(c);
        break;
      case State::kName:
        InName(c);
        break;
      case State::kValue:
        InValue(c);
        break;
    }
  }
  return m_done;
}

void CSenderScanner::AtLineStart(char c) {
  if (c == '\n') {
    m_done = true;  // the empty line
  } else if (c == '\r') {
    m_state = State::kCr;
  } else if (c == '.') {
    m_state = State::kDot;
  } else if (IsSpaceOrTab(c)) {
    ContinueFolded(c);
  } else {
    StartName(c);
  }
}

void CSenderScanner::AfterDot(char c) {
  // The mail program drops the stuffed dot; the line is what follows.
  if (c == '\r') {
    m_state = State::kDotCr;
  } else if (c == '\n') {
    m_done = true;  // the answer's end
  } else if (IsSpaceOrTab(c)) {
    ContinueFolded(c);
  } else {
    StartName(c);
  }
}

void CSenderScanner::ContinueFolded(char c) {
  // A folded line continues the field before it; the first line of the
  // section cannot.
  if (!m_anyField) m_uncertain = true;
  m_state = m_inFrom ? State::kValue : State::kSkip;
  if (m_inFrom) m_value += c;
}

void CSenderScanner::AfterCr(char c) {
  if (c == '\n') {
    m_done = true;
  } else {
    m_uncertain = true;
    m_state = State::kSkip;
  }
}

void CSenderScanner::InName(char c) {
  if (c == ':') {
    EndField();
  } else if (c == '\n') {
    // A line that is no field: programs end the section there or skip it.
    m_uncertain = true;
    m_inFrom = false;
    m_state = State::kLineStart;
  } else {
    NameByte(c);
  }
}

void CSenderScanner::InValue(char c) {
  if (c == '\n') {
    if (!m_value.empty() && m_value.back() == '\r') m_value.pop_back();
    m_state = State::kLineStart;
  } else if (m_value.size() < kValueLimit) {
    m_value += c;
  } else {
    m_uncertain = true;
    m_inFrom = false;
    m_state = State::kSkip;
  }
}

std::optional<std::string> CSenderScanner::Sender() const {
  if (m_uncertain || m_fromFields != 1) return std::nullopt;
  return SenderFromHeaderValue(m_value);
}

}  // namespace core::service::mail
