// The link to the client over loopback TCP: 127.0.0.1 at the user's request
// port, a listener of the user's own or root's only, the client program
// started when nothing listens. Its socket is non-blocking and closed on
// exec; each step waits with poll for at most its time-out.
//
// The program may close the link's descriptor behind the filter's back
// (closefrom, a daemon closing all its files) and get the number again for
// a file of its own: the link checks that its descriptor is still the
// socket it opened before each use, and forgets it otherwise, so that a
// question never goes to the program's own file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sockfilter/core/link_transport.h"

namespace sockfilter {

class TcpLinkTransport final : public LinkTransport {
 public:
  struct Options {
    // The port to connect to, asked at each open (the table may change).
    std::function<std::uint16_t()> port;
    // The user the listener must belong to (or root).
    std::uint32_t uid = 0;
    // Starts the client program; null: never started (and never reported
    // as a failed start).
    std::function<bool(bool& missing)> startClient;
    int connectTimeoutMs = 5000;
    // How long a started client has to begin listening.
    int startWaitMs = 5000;
    // Starts are at least this far apart: a client that starts and dies
    // is not started again for every question.
    int startIntervalMs = 30000;
    int sendTimeoutMs = 500;
    int receiveTimeoutMs = 1500;
    // Called with each descriptor the link opens and closes, so that the
    // owner can tell its own socket from the program's.
    std::function<void(int fd, bool open)> noteSocket;
  };

  explicit TcpLinkTransport(Options options) : m_options(std::move(options)) {}
  ~TcpLinkTransport() override { Close(); }

  OpenResult Open() override;
  void Close() override;
  bool IsOpen() const override;
  bool Send(std::string_view bytes) override;
  bool Receive(std::string& bytes) override;
  void PauseMs(int ms) override;
  std::int64_t NowMs() override;

  // The link's descriptor; -1 when closed.
  int Descriptor() const { return m_fd.load(); }
  // The program closed `fd`, or put another file at its number: when it is
  // the link's, the link forgets it (without closing it again).
  void ForgetIfLink(int fd);
  // In a forked child: the parent's link is the parent's. Its descriptor is
  // closed here without a word on it, and the link starts closed.
  void DropAfterFork();
  // Why the last open failed, for a test's message.
  const std::string& LastError() const { return m_lastError; }

 private:
  // A connected socket to the port, or -1.
  int Connect(std::uint16_t port, bool& refused);

  Options m_options;
  std::atomic<int> m_fd{-1};
  std::uint64_t m_device = 0;
  std::uint64_t m_inode = 0;
  std::int64_t m_lastStartMs = -1;
  std::string m_lastError;
};

}  // namespace sockfilter
