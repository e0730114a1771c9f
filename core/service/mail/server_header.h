// The server a provider-mode connection names: the socket filter inside the
// user's mail program connects the program to the user's mail proxy and
// sends, as the connection's first bytes, the dotted IPv4 address of the
// server the program meant (no terminator: a mail client says nothing
// before the server's greeting, so nothing else comes first). The port is
// the listener's: 110 for POP3, 25 for SMTP.
//
// The address is the user's own input: it is read strictly (four decimal
// parts of at most three digits, each at most 255, nothing else) and may
// not name this host, no host at all, or a multicast or broadcast group: the
// proxy connects from the core, and a member must not reach through it what
// her own programs could not.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/service/mail/mail_stream.h"

namespace core::service::mail {

// The longest header: "255.255.255.255".
inline constexpr std::size_t kServerHeaderLimit = 15;

enum class ServerHeaderState {
  Complete,  // a whole address (a last part of fewer than three digits could
             // still grow: ReadServerHeader takes it as it came)
  Partial,   // the start of one
  Invalid,   // never an address
};

// What `text` (the bytes received so far) is.
ServerHeaderState ParseServerHeader(std::string_view text);

// A complete address that the proxy may connect to.
bool IsRelayableServer(std::string_view address);

// Reads the header from `client`, one receive after another until the bytes
// make a whole address (the filter sends it in one piece, so the first
// receive mostly brings all of it). None when the client ends first, sends
// something else, or names a server the proxy does not connect to.
std::optional<std::string> ReadServerHeader(IMailStream& client);

}  // namespace core::service::mail
