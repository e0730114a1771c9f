// CMailReader: reads one side of a mail conversation in the units the
// protocols speak in (a command line, a reply, a multi-line answer or a
// message body), whatever the receive boundaries. Bytes received beyond the
// unit in hand stay buffered for the next read, so a pipelining peer's
// commands and replies are taken one at a time and in order.
//
// CTerminatorScanner: finds the "\r\n.\r\n" that ends a POP3 multi-line
// answer, also when it is split across receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/service/mail/mail_stream.h"

namespace core::service::mail {

inline constexpr std::string_view kMessageTerminator = "\r\n.\r\n";

class CMailReader {
 public:
  enum class Result {
    Line,     // a whole line (or reply)
    TooLong,  // a line over the limit was read to its end and dropped
    Closed,   // the peer closed, failed or was shut down first
    NeedMore,  // (TakeLine) no whole line is buffered yet
  };

  // Receives from `stream` at most `receiveSize` bytes at a time.
  CMailReader(IMailStream& stream, std::size_t receiveSize) : m_stream(stream), m_receiveSize(receiveSize) {}

  // The next line with its "\n" (and "\r" before it). Lines longer than
  // `limit` bytes, line end included, give TooLong once their end came.
  Result ReadLine(std::string& line, std::size_t limit);
  // The same from what is buffered, without receiving: NeedMore when no
  // whole line is there yet (the bytes of an overlong one are let go).
  Result TakeLine(std::string& line, std::size_t limit);
  // Appends what one receive brings to the buffer; false when the peer
  // closed or failed.
  bool Fill();
  // The next SMTP reply: its lines up to the one without "-" after the
  // code (a multi-line "250-" reply whole), at most `limit` bytes in all
  // (TooLong past it, with the rest of the reply unread). A reply cut short
  // gives Closed.
  Result ReadSmtpReply(std::string& reply, std::size_t limit);
  // Moves the buffered bytes, or what one receive brings when none are
  // buffered, to the end of `out`. False when the peer closed or failed.
  bool ReadSome(std::string& out);
  // Puts bytes back in front of the buffer (what a scanner did not take).
  void Unread(std::string_view bytes) {
    m_buffer.insert(0, bytes);
    m_scanned = 0;
  }
  bool HasBuffered() const { return !m_buffer.empty(); }
  // A whole line, or `limit` bytes of one, is buffered: ReadLine returns
  // without waiting.
  bool HasLine(std::size_t limit) const;
  // Gives back the memory of an empty buffer (before a long wait).
  void Compact();

 private:
  IMailStream& m_stream;
  std::size_t m_receiveSize;
  std::string m_buffer;
  std::size_t m_scanned = 0;  // bytes of m_buffer known to hold no line end
  bool m_dropping = false;    // the line being read is over its limit
};

class CTerminatorScanner {
 public:
  // `afterLineEnd`: the bytes before the first one fed ended a line (a body
  // after "DATA\r\n" may be ".\r\n" alone). `holdPartial`: pieces never end
  // inside a possible terminator; those bytes wait for the next piece, so
  // the last piece always holds the whole terminator.
  CTerminatorScanner(bool afterLineEnd, bool holdPartial);

  // Appends to `piece` the part of `data` that belongs to the answer and may
  // be handed on; returns how many bytes of `data` were taken (fewer than
  // its size only once the terminator was found).
  std::size_t Feed(std::string_view data, std::string& piece);
  bool Done() const { return m_state == kMessageTerminator.size(); }
  // The bytes held back, for an answer that ends without its terminator.
  std::string TakeHeld();

 private:
  std::size_t m_state = 0;  // how much of the terminator the last bytes match
  std::string m_heldBytes;  // matched bytes received but not handed on yet
  bool m_holdPartial;
};

// Reads the next piece of a multi-line unit through `scanner`: at least one
// byte when the peer sends any. False when the peer closed or failed before
// the terminator; `piece` then holds what was left.
bool ReadTerminatedPiece(CMailReader& reader, CTerminatorScanner& scanner, std::string& piece);

}  // namespace core::service::mail
