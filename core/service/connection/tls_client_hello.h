// Reading the server name a TLS client asks for (the ClientHello's SNI),
// from the first bytes a program sends on a connection, which may arrive in
// pieces of any size. The name is what the server will serve; the filter
// decides an encrypted connection by it before any byte reaches the server.
//
// Takes any bytes (they come from the network), never reads outside its
// input, keeps nothing and never throws. A hello that a TLS server would
// refuse, or that names its server in a way the reader does not follow
// (two names, a name with bytes no host name has), is Malformed: the filter
// refuses it rather than guess.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core::service {

// The most bytes a ClientHello may take, with its record headers.
inline constexpr std::size_t kMaxTlsHello = 64 * 1024;

enum class TlsHelloStatus {
  NotTls,      // the bytes do not begin a TLS (or SSL 2 compatible) ClientHello
  Incomplete,  // a ClientHello so far; more bytes are needed
  Malformed,   // TLS, but no ClientHello that can be read with certainty
  Complete,
};

struct TlsClientHello {
  // The host name asked for, lower-cased, without a trailing dot; empty
  // when the hello names none (an SSL 2 compatible hello never does).
  std::string serverName;
  // Offset just past the record that completes the hello.
  std::size_t end = 0;
};

// True when `first` (a connection's first byte) may begin a ClientHello.
bool MayBeginTlsHello(char first);

// Reads the ClientHello that `data` begins with.
TlsHelloStatus ReadTlsClientHello(std::string_view data, TlsClientHello& hello);

}  // namespace core::service
