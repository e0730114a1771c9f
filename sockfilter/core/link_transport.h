// What the link to the client needs of the world: a connection to the
// user's client, bytes out and in with short time-outs,
// a pause and a clock. The filter's library gives it real sockets
// (sockfilter/link); tests give it a script.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sockfilter {

class LinkTransport {
 public:
  enum class OpenResult {
    Open,       // connected to the user's client
    NotReached  // no client listens (or only one that is not the user's)
  };

  virtual ~LinkTransport() = default;
  // Connects to the client. A connection already open is closed first.
  virtual OpenResult Open() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Sends one framed request whole; false when the link does not take it
  // within its time-out (half a second) or fails.
  virtual bool Send(std::string_view bytes) = 0;
  // Appends what arrives within its time-out (a second and a half) to
  // `bytes`; false on time-out, error or a closed connection.
  virtual bool Receive(std::string& bytes) = 0;
  virtual void PauseMs(int ms) = 0;
  virtual std::int64_t NowMs() = 0;
};

}  // namespace sockfilter
