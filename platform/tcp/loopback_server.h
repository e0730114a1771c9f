// LoopbackServer: a TCP server on 127.0.0.1 run by one event loop
// (platform/base/event_loop.h): the listening socket and every connection
// are registrations on it, so a request is served the moment it arrives and
// stop ends the wait at once. The handler runs on the loop's thread, which
// is a loop thread: it must not wait for another process.
//
// The server owns the sockets; what the bytes mean is the handler's (it
// never sees a socket). Peers are checked by the uid of their socket
// (sock_diag) before the handler hears of them.
//
// Beside the port it may also serve a Unix stream socket at a path
// (Options::unixPath), whose peers are checked by the credentials the
// kernel recorded when they connected (SO_PEERCRED). The socket file is
// made 0600 and given to `unixOwner`, so that only that user and root can
// connect; a stale socket of this process's user or of `unixOwner` at the
// path is replaced, anything else there is left alone and the path is not
// served. The file is removed at stop while it is still the server's own.
//
// Sockets are non-blocking. Replies are queued per connection and written as
// the peer takes them, so a peer that does not read holds up nobody else;
// while its queue is over the limit its further requests are not read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/event_loop.h"

namespace platform::tcp {

class LoopbackServer {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // A connection from an accepted peer; `id` names it until OnClose.
    virtual void OnOpen(std::uint64_t id) = 0;
    // Bytes from the peer; what the handler appends to `reply` is sent back.
    // False closes the connection (after nothing more is sent).
    virtual bool OnReceive(std::uint64_t id, std::string_view bytes, std::string& reply) = 0;
    // The connection is gone (peer closed, error, refused by OnReceive, stop).
    virtual void OnClose(std::uint64_t id) = 0;
  };

  struct Options {
    // Bytes taken per read.
    std::size_t readSize = 8191;
    // Queued reply bytes above which a connection's requests are no longer
    // read until the peer has taken some.
    std::size_t replyQueueLimit = 256 * 1024;
    // Waits between listen tries while the port is taken, growing to the cap.
    int retryFirstMs = 50;
    int retryCapMs = 2000;
    // While the process (or the system) has no descriptor to spare, the
    // listener is not watched; it is looked at again after these waits,
    // growing to the cap. The peer's connection waits in the backlog.
    int descriptorWaitFirstMs = 100;
    int descriptorWaitCapMs = 2000;
    // Counts each wake-up of the server's loop (null: none).
    std::atomic<std::uint64_t>* wakeups = nullptr;
    // Whether a peer whose socket belongs to `uid` may talk to the server.
    // Null accepts every peer.
    std::function<bool(std::uint32_t uid)> acceptPeer;
    // A Unix stream socket to serve too (empty: none), and the user its
    // file is given to (root may give it away; anyone else keeps it).
    std::filesystem::path unixPath;
    std::uint32_t unixOwner = 0;
  };

  LoopbackServer(Handler& handler, Options options);
  // Stops and joins.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Starts the loop, which listens on 127.0.0.1:`port` (0: a port of the
  // system's choice) and tries again while the port is taken. False when the
  // loop cannot start, or it already ran.
  bool Start(std::uint16_t port);
  // Ends the loop's wait at once, closes every connection and joins.
  void Stop();

  // Waits until the server listens or has stopped; the port listened on, 0
  // when it stopped without listening.
  std::uint16_t WaitListening();
  // The port listened on now; 0 while not listening.
  std::uint16_t Port() const { return m_port.load(); }
  // How many listen tries failed because the port was taken.
  std::uint32_t ListenRetries() const { return m_retries.load(); }
  // How many peers the uid check turned away.
  std::uint32_t RefusedPeers() const { return m_refused.load(); }
  // How many times accepting stopped for want of a descriptor.
  std::uint32_t DescriptorWaits() const { return m_descriptorWaits.load(); }
  // Whether the Unix socket is served now; false while not listening, or
  // when it could not be bound.
  bool ServesUnixPath() const { return m_unixServed.load(); }

 private:
  // The listener and the connections, on the loop's thread.
  class Serving;

  void Settle();

  Handler& m_handler;
  Options m_options;
  EventLoop m_loop;
  std::unique_ptr<Serving> m_serving;
  std::atomic<std::uint16_t> m_port{0};
  std::atomic<std::uint32_t> m_retries{0};
  std::atomic<std::uint32_t> m_refused{0};
  std::atomic<std::uint32_t> m_descriptorWaits{0};
  std::atomic<bool> m_unixServed{false};
  std::mutex m_stateLock;
  std::condition_variable m_stateChanged;
  bool m_settled = false;  // listening, or the thread ended
  bool m_started = false;
};

}  // namespace platform::tcp
