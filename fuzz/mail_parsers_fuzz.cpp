// The mail proxy's readers of outside input, fed arbitrary bytes: the
// server a provider-mode connection names, POP3 and SMTP command lines, From values and addresses, a retrieved message's
// header section and an SMTP message body. The first byte says where the
// rest is cut in two, so that each reader that goes piece by piece is also
// checked against itself fed whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/service/mail/mail_address.h"
#include "core/service/mail/pop3_command.h"
#include "core/service/mail/server_header.h"
#include "core/service/mail/sender_scanner.h"
#include "core/service/mail/smtp_body.h"
#include "core/service/mail/smtp_command.h"

namespace {

using namespace core::service::mail;

void Check(bool condition) {
  if (!condition) std::abort();
}

// What the body scanner gives the server has no line end but CR LF.
void CheckOnlyCrLf(std::string_view out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r') Check(i + 1 < out.size() && out[i + 1] == '\n');
    if (out[i] == '\n') Check(i > 0 && out[i - 1] == '\r');
  }
}

void Body(std::string_view data, std::size_t cut) {
  CSmtpBodyScanner whole;
  std::string wholeOut;
  const std::size_t wholeTaken = whole.Feed(data, wholeOut);
  CSmtpBodyScanner pieces;
  std::string piecesOut;
  std::size_t taken = pieces.Feed(data.substr(0, cut), piecesOut);
  if (!pieces.Done()) {
    Check(taken == cut);
    taken += pieces.Feed(data.substr(cut), piecesOut);
  }
  Check(whole.Done() == pieces.Done());
  if (whole.Done()) {
    Check(wholeTaken == taken && wholeOut == piecesOut);
    Check(wholeOut.size() >= 3 && std::string_view(wholeOut).substr(wholeOut.size() - 3) == ".\r\n");
  } else {
    whole.EndOfInput(wholeOut);
  }
  CheckOnlyCrLf(wholeOut);
}

void Sender(std::string_view data, std::size_t cut) {
  CSenderScanner whole;
  whole.Feed(data);
  CSenderScanner pieces;
  pieces.Feed(data.substr(0, cut));
  pieces.Feed(data.substr(cut));
  Check(whole.Done() == pieces.Done());
  whole.EndOfAnswer();
  pieces.EndOfAnswer();
  const std::optional<std::string> sender = whole.Sender();
  Check(sender == pieces.Sender());
  // A sender found is a plain address, and what is asked is read back alike.
  if (sender) Check(IsPlainAddress(*sender) && SenderFromHeaderValue("<" + *sender + ">") == sender);
}

void Commands(std::string_view data) {
  CP3PXCommand pop3;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t end = data.find('\n', at);
    const std::string_view line = data.substr(at, end == std::string_view::npos ? std::string_view::npos : end + 1 - at);
    at = end == std::string_view::npos ? data.size() : end + 1;
    pop3.GetClientPop3Command(line);
    // What goes to the server reads the same way again, and is one line.
    const std::string server = pop3.ServerLine();
    if (!server.empty()) {
      Check(server.find('\n') == server.size() - 1);
      Check(server.find('\0') == std::string::npos);
    }
    CSMTPCommand smtp;
    const std::int32_t kind = smtp.GetClientSmtpCommand(line);
    if (smtp.Readable()) {
      CSMTPCommand again;
      Check(again.GetClientSmtpCommand(smtp.ServerLine()) == kind);
      if (smtp.Path()) {
        Check(again.Path() && again.Path()->address == smtp.Path()->address);
        Check(smtp.Path()->address.empty() || IsPlainAddress(smtp.Path()->address));
      }
    }
  }
  SenderFromHeaderValue(data);
  IsPlainAddress(data);
}

}  // namespace

// A whole address is only ever reached through its starts: no start of it
// is refused, and what the proxy connects to is a whole address.
void ServerHeader(std::string_view text) {
  const ServerHeaderState state = ParseServerHeader(text);
  if (state != ServerHeaderState::Invalid) {
    Check(text.size() <= kServerHeaderLimit);
    for (std::size_t n = 0; n < text.size(); ++n) Check(ParseServerHeader(text.substr(0, n)) != ServerHeaderState::Invalid);
  }
  if (IsRelayableServer(text)) Check(state == ServerHeaderState::Complete);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  ServerHeader(rest);
  Body(rest, cut);
  Sender(rest, cut);
  Commands(rest);
  return 0;
}
