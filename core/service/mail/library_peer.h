// Who is at the other end of a connection to a provider-mode mail proxy.
// A user's proxy asks that user's client about the mail and connects to
// the server the connection names, so it takes connections only from the
// user's own programs: another member must not have her mail judged by
// someone else's rules, nor anyone reach a server through root's proxy.
// The socket's maker is the user (the kernel's socket table), and a
// process acting as the user holds it now.
#pragma once

#include <cstdint>
#include <string>

namespace core::service::mail {

// Whether the loopback TCP connection accepted as `fd` comes from a socket
// that `uid` made and a process of `uid` holds. `why` says what failed.
// Reads the processes' descriptors: never on an event loop.
bool PeerIsProcessOf(int fd, std::uint32_t uid, std::string* why = nullptr);

}  // namespace core::service::mail
