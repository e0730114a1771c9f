// CSenderScanner: finds the sender of a retrieved message (a POP3 RETR or
// TOP answer) in its header section, piece by piece as the answer comes,
// each byte looked at once.
//
// The answer's first line is the server's status line; then come the
// message's lines, dot-stuffed. The header section ends at the first empty
// line (or with the answer). A header field is a name, a colon and a value
// that continues on the lines after it that begin with a blank or a tab
// (folding); the sender is the value of the one field named "From" (any
// case, blanks allowed before the colon) holding exactly one mailbox.
//
// Mail programs disagree on a header section they cannot read (a line that
// is no field, two From fields, a From field of several mailboxes or none),
// so any of these leaves the sender unknown, as does a message whose header
// section never ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core::service::mail {

class CSenderScanner {
 public:
  // Reads the next piece of the answer. True once the header section has
  // ended in what was fed (Sender() is then final); the rest of the piece
  // is not looked at.
  bool Feed(std::string_view piece);
  // The header section ends with the answer: the answer ended early.
  void EndOfAnswer() { m_done = true; }
  bool Done() const { return m_done; }
  // The sender's address (lower case); none when unknown. Final once Done.
  std::optional<std::string> Sender() const;

 private:
  enum class State {
    kStatusLine,  // the server's "+OK ..." line
    kLineStart,
    kDot,         // a line began with "."
    kDotCr,       // with ".\r"
    kCr,          // a line began with "\r"
    kName,        // a field's name
    kValue,       // the From field's value
    kSkip,        // the rest of a line of no interest
  };

  void StartName(char c);
  void NameByte(char c);
  void EndField();
  // One step per state a byte can find the scanner in.
  void AtLineStart(char c);
  void AfterDot(char c);
  void ContinueFolded(char c);  // a blank opening a line
  void AfterCr(char c);         // after "\r" or ".\r" opening a line
  void InName(char c);
  void InValue(char c);

  State m_state = State::kStatusLine;
  bool m_done = false;
  bool m_uncertain = false;  // the header section cannot be read with certainty
  bool m_anyField = false;   // a field has begun (a folded line has one to continue)
  bool m_inFrom = false;     // the field being read is a From field
  bool m_nameBlank = false;  // blanks came after the name (before its colon)
  bool m_longName = false;   // the name is longer than "From" could be
  std::size_t m_fromFields = 0;
  std::string m_name;   // the field name read so far (bounded)
  std::string m_value;  // the From field's value, unfolded
};

}  // namespace core::service::mail
