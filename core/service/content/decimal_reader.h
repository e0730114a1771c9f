// DecimalReader: reads the white-space separated decimal numbers and words
// of the client's list and monitor answers, the way a C++ stream extracts
// them: blanks are skipped, a number is an optional sign and digits and ends
// at the first other character, a word runs to the next blank. Every read
// stays inside the text; a read that fails consumes nothing, so a reader
// stuck on text that is no number stays stuck and its caller stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace core::service {

class DecimalReader {
 public:
  explicit DecimalReader(std::string_view text) : m_text(text) {}

  // False, nothing consumed, at the end, before a non-number, or for a
  // number outside the signed 64-bit range.
  bool Next(std::int64_t& value);
  // The same for a number that must fit `lowest`..`highest`.
  bool NextInRange(std::int64_t lowest, std::int64_t highest, std::int64_t& value);
  // The next run of non-blank characters; false at the end.
  bool NextWord(std::string_view& word);
  // Characters not read yet (blanks included).
  std::size_t Remaining() const { return m_text.size() - m_pos; }

 private:
  void SkipBlanks();

  std::string_view m_text;
  std::size_t m_pos = 0;
};

// The reply without the trailer "!<id>~~!" that frames a client's answer,
// when it ends with one.
std::string_view StripReplyTrailer(std::string_view answer);
std::wstring_view StripReplyTrailer(std::wstring_view answer);

}  // namespace core::service
