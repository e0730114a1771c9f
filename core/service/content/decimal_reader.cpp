#include "core/service/content/decimal_reader.h"

#include <limits>

namespace core::service {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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
  while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
}

bool DecimalReader::Next(std::int64_t& value) {
  SkipBlanks();
  std::size_t at = pos_;
  bool negative = false;
  if (at < text_.size() && (text_[at] == '+' || text_[at] == '-')) {
    negative = text_[at] == '-';
    ++at;
  }
  if (at >= text_.size() || text_[at] < '0' || text_[at] > '9') return false;
  // Accumulated as a negative number, whose range holds the lowest value.
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t magnitude = 0;
  for (; at < text_.size() && text_[at] >= '0' && text_[at] <= '9'; ++at) {
    const int digit = text_[at] - '0';
    if (magnitude < (kLowest + digit) / 10) return false;
    magnitude = magnitude * 10 - digit;
  }
  if (!negative && magnitude == kLowest) return false;
  value = negative ? magnitude : -magnitude;
  pos_ = at;
  return true;
}

bool DecimalReader::NextInRange(std::int64_t lowest, std::int64_t highest, std::int64_t& value) {
  const std::size_t before = pos_;
  std::int64_t read = 0;
  if (!Next(read)) return false;
  if (read < lowest || read > highest) {
    pos_ = before;
    return false;
  }
  value = read;
  return true;
}

bool DecimalReader::NextWord(std::string_view& word) {
  SkipBlanks();
  const std::size_t begin = pos_;
  std::size_t end = begin;
  while (end < text_.size() && !IsBlank(text_[end])) ++end;
  if (end == begin) return false;
  word = text_.substr(begin, end - begin);
  pos_ = end;
  return true;
}

std::string_view StripReplyTrailer(std::string_view answer) { return StripTrailer(answer); }
std::wstring_view StripReplyTrailer(std::wstring_view answer) { return StripTrailer(answer); }

}  // namespace core::service
