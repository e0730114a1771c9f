#include "core/service/content/decimal_reader.h"

#include <limits>

namespace core::service {
namespace {

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

template <typename CharT>
std::basic_string_view<CharT> StripTrailer(std::basic_string_view<CharT> answer) {
  constexpr CharT kTail[] = {'~', '~', '!'};
  const std::basic_string_view<CharT> tail(kTail, 3);
  if (!answer.ends_with(tail)) return answer;
  const std::size_t mark = answer.substr(0, answer.size() - tail.size()).rfind(CharT('!'));
  if (mark == std::basic_string_view<CharT>::npos) return answer;
  return answer.substr(0, mark);
}

}  // namespace

void DecimalReader::SkipBlanks() {
  while (m_pos < m_text.size() && IsWhiteSpace(m_text[m_pos])) ++m_pos;
}

bool DecimalReader::Next(std::int64_t& value) {
  SkipBlanks();
  std::size_t at = m_pos;
  bool negative = false;
  if (at < m_text.size() && (m_text[at] == '+' || m_text[at] == '-')) {
    negative = m_text[at] == '-';
    ++at;
  }
  if (at >= m_text.size() || m_text[at] < '0' || m_text[at] > '9') return false;
  // Accumulated as a negative number, whose range holds the lowest value.
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t magnitude = 0;
  for (; at < m_text.size() && m_text[at] >= '0' && m_text[at] <= '9'; ++at) {
    const int digit = m_text[at] - '0';
    if (magnitude < (kLowest + digit) / 10) return false;
    magnitude = magnitude * 10 - digit;
  }
  if (!negative && magnitude == kLowest) return false;
  value = negative ? magnitude : -magnitude;
  m_pos = at;
  return true;
}

bool DecimalReader::NextInRange(std::int64_t lowest, std::int64_t highest, std::int64_t& value) {
  const std::size_t before = m_pos;
  std::int64_t read = 0;
  if (!Next(read)) return false;
  if (read < lowest || read > highest) {
    m_pos = before;
    return false;
  }
  value = read;
  return true;
}

bool DecimalReader::NextWord(std::string_view& word) {
  SkipBlanks();
  const std::size_t begin = m_pos;
  std::size_t end = begin;
  while (end < m_text.size() && !IsWhiteSpace(m_text[end])) ++end;
  if (end == begin) return false;
  word = m_text.substr(begin, end - begin);
  m_pos = end;
  return true;
}

std::string_view StripReplyTrailer(std::string_view answer) { return StripTrailer(answer); }
std::wstring_view StripReplyTrailer(std::wstring_view answer) { return StripTrailer(answer); }

}  // namespace core::service
