// CSmtpBodyScanner: reads the message body a mail client sends after the
// server's 354, and makes it the body the server gets. Every line end is
// made CR LF: a bare LF, a lone CR and CR LF each end one line. The body
// ends at the first line that is "." alone. So the relay and the server see
// the same lines and the same end of data: a bare "\n.\n", which one server
// takes as the end and another as text, can no longer hide a second
// transaction from the relay's checks (SMTP smuggling).
//
// Each byte is looked at once; a CR at the end of one piece waits for the
// next piece to tell whether an LF follows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core::service::mail {

class CSmtpBodyScanner {
 public:
  // Appends to `out` the body bytes of `data`, line ends made CR LF (the
  // final ".\r\n" included once the end is found); returns how many bytes
  // of `data` were taken (fewer than its size only once the end was found;
  // the rest belongs to the commands after the body).
  std::size_t Feed(std::string_view data, std::string& out);
  bool Done() const { return m_state == State::kDone; }
  // The client's bytes ended before the body did: a pending CR is a line
  // end after all.
  void EndOfInput(std::string& out);

 private:
  // One step per state a byte can find the scanner in: each returns where
  // to look next (the same byte when the state it set should see it).
  static void AppendRun(std::string_view data, std::size_t runStart, std::size_t end, std::string& out);
  std::size_t InLine(std::string_view data, std::size_t at, std::size_t& runStart, std::string& out);
  std::size_t AfterCr(char c, std::size_t at, std::size_t& runStart, std::string& out);
  std::size_t AfterDot(char c, std::size_t at, std::size_t& runStart, std::string& out);
  std::size_t AfterDotCr(char c, std::size_t at, std::size_t& runStart, std::string& out);

  enum class State {
    kLineStart,  // the body's start, or just after a line end
    kInLine,
    kCr,         // a CR whose LF may follow
    kDot,        // "." at a line's start
    kDotCr,      // "." and a CR at a line's start
    kDone,
  };
  State m_state = State::kLineStart;
};

}  // namespace core::service::mail
