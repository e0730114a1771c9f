// CPOP3Filter: the sender check of one retrieved message (a RETR or TOP
// answer). The answer's pieces are held back until its "From: " header line
// has come and the user's client was asked about it; then they are handed
// on unchanged (approved) or replaced by a notice of the same length that
// ends the answer properly (blocked). An answer that ends before any sender
// line is replaced by the notice too.
//
// The pieces come from a reader that never splits the answer's terminator,
// so the last piece of a complete answer holds the whole "\r\n.\r\n".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/service/mail/mail_questions.h"

namespace core::service::mail {

enum Pop3Verdict : int { Pop3Verdict_Undecided = 0, Pop3Verdict_Approved = 1, Pop3Verdict_Blocked = 2 };

// "UNKOWN" (so spelled), unless `header` ends with ">" after a "<": then
// the text between the last "<" and that ">".
std::string GetSenderAddress(std::string_view header);

class CPOP3Filter {
 public:
  // Takes the next piece of the answer (`last`: the answer ends with it) and
  // returns the verdict so far. What is to go to the mail client now is in
  // Message(): nothing while undecided.
  int FilterChunk(IMailQuestions& questions, std::string_view chunk, bool last);
  const std::string& Message() const { return m_message; }
  // Forgets the answer (before every command).
  void Reset();

  // The notice that stands for `heldLength` bytes from `senderHeader`'s
  // address: as long as them when it fits (with `withTerminator`, its last
  // five bytes are the terminator), else unpadded.
  static std::string BuildBlockedNotice(std::string_view senderHeader, std::size_t heldLength, bool withTerminator);

 private:
  void FindSenderHeader();
  int DetermineEmailApproval(IMailQuestions& questions);

  bool m_approved = false;
  bool m_blocked = false;
  std::string m_message;
  std::string m_senderHeader;
};

}  // namespace core::service::mail
