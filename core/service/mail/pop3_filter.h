// CPOP3Filter: the sender check of one retrieved message (a RETR or TOP
// answer). The answer's pieces are held back until its header section has
// ended (CSenderScanner) and the user's client was asked about the sender
// it names; then they are handed on unchanged (approved) or replaced by a
// notice of the same length that ends the answer properly (blocked). A
// message whose sender is unknown (no From field, one that cannot be read
// with certainty, or a header section longer than the hold limit) is
// replaced by the notice unasked. Each byte is looked at once, and at most
// the hold limit (plus one piece) is held.
//
// The pieces come from a reader that never splits the answer's terminator,
// so the last piece of a complete answer holds the whole "\r\n.\r\n".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/service/mail/mail_questions.h"
#include "core/service/mail/sender_scanner.h"

namespace core::service::mail {

enum Pop3Verdict : int { Pop3Verdict_Undecided = 0, Pop3Verdict_Approved = 1, Pop3Verdict_Blocked = 2 };

// The most of a message held back for its sender: a header section longer
// than this is no header section a mail server writes (Postfix cuts them at
// 100 KB).
inline constexpr std::size_t kHoldLimit = 256 * 1024;

// "UNKOWN" (so spelled), unless `header` ends with ">" after a "<": then
// the text between the last "<" and that ">".
std::string GetSenderAddress(std::string_view header);

class CPOP3Filter {
 public:
  explicit CPOP3Filter(std::size_t holdLimit = kHoldLimit) : m_holdLimit(holdLimit) {}

  // Takes the next piece of the answer (`last`: the answer ends with it) and
  // returns the verdict so far. What is to go to the mail client now is in
  // Message(): nothing while undecided.
  int FilterChunk(IMailQuestions& questions, std::string_view chunk, bool last);
  const std::string& Message() const { return m_message; }
  // Forgets the answer (before every command).
  void Reset();
  // The line the client was asked about: "From: <address>", empty while
  // none.
  const std::string& SenderHeader() const { return m_senderHeader; }

  // The notice that stands for `heldLength` bytes from `senderHeader`'s
  // address: as long as them when it fits (with `withTerminator`, its last
  // five bytes are the terminator), else unpadded.
  static std::string BuildBlockedNotice(std::string_view senderHeader, std::size_t heldLength, bool withTerminator);

 private:
  int DetermineEmailApproval(IMailQuestions& questions);

  std::size_t m_holdLimit;
  bool m_approved = false;
  bool m_blocked = false;
  std::string m_message;
  std::string m_senderHeader;
  CSenderScanner m_scanner;
};

}  // namespace core::service::mail
