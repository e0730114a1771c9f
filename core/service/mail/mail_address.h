// Mail addresses as the proxy asks the user's client about them, read only
// where they can be read with certainty: what the relay cannot read the
// same way as every server and mail program would is not an address here,
// and the caller refuses it.
//
// Account names and addresses are asked in lower case (ASCII folded): the
// client's lists compare them ignoring case, and the servers log in and
// deliver ignoring case too (Dovecot folds the login name by default), so
// an answer that compares case-sensitively still sees the name the server
// uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core::service::mail {

// A plain address: "local@domain" or a bare "local", where the local part
// is a run of atext characters and dots (8-bit bytes allowed), and the
// domain a run of letters, digits, "-", "_" and dots (8-bit bytes allowed),
// or an address literal "[...]" of letters, digits, ".", ":" and "-".
// Quoted local parts, source routes, comments, a second "@", blanks and
// control bytes make it no plain address: each is read differently by
// different servers or by the client's list.
bool IsPlainAddress(std::string_view address);

// `text` with A-Z made a-z.
std::string FoldCase(std::string_view text);

// The one mailbox of a "From:" header's value (unfolded: no line ends),
// as an RFC 5322 mailbox-list holding exactly one mailbox: "addr",
// "Name <addr>", "\"Quoted, Name\" <addr>", with comments in parentheses
// anywhere between the words. None when the value holds no mailbox, more
// than one, a group, or an address that is no plain address or has no
// domain.
std::optional<std::string> SenderFromHeaderValue(std::string_view value);

}  // namespace core::service::mail
