// TcpStream: one connected TCP socket with blocking reads and writes, for
// code that runs a conversation on a thread of its own. TcpListener: a
// listening socket on the loopback address whose Accept blocks.
//
// Threads: one thread reads and writes; any other thread may call Shutdown,
// which wakes a Receive or an Accept in progress (they then report the
// connection closed). Close belongs to the owning thread, or to whoever
// owns the object once that thread has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"

namespace platform::tcp {

// An IPv4 address in dotted form and a port.
struct Destination {
  std::string address;
  std::uint16_t port = 0;
  friend bool operator==(const Destination&, const Destination&) = default;
};

class TcpStream {
 public:
  TcpStream() = default;
  // Takes ownership of a connected socket descriptor.
  explicit TcpStream(int fd) : m_fd(fd) {}
  ~TcpStream() { Close(); }
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Resolves `host` for IPv4 and connects to its first address. On failure
  // the stream is invalid and `error` (when given) says why.
  // With `timeoutMs` > 0 the connect, and every later send and receive of
  // the stream, gives up after that long (a receive then returns -1).
  static TcpStream Connect(std::string_view host, std::uint16_t port, std::string* error = nullptr,
                           int timeoutMs = 0);
  // The dotted IPv4 form of the first address of `host`; none when it does
  // not resolve.
  static std::optional<std::string> ResolveIPv4(std::string_view host);

  bool Valid() const;
  // A number for log lines (the descriptor); -1 when closed.
  int Handle() const;
  // Bytes read (> 0), 0 when the peer closed or the stream was shut down,
  // -1 on an error. Blocks until one of these.
  long Receive(char* buffer, std::size_t size);
  // Writes every byte; false when the connection cannot take them.
  bool SendAll(std::string_view bytes);
  // A Receive now would not wait: bytes, the end or an error have come. A
  // conversation that expects nothing unasked uses it to find an answer
  // that came too late.
  bool ReadableNow() const;
  // Every send goes out at once, not held back until the peer acknowledged
  // the last (for a relay, whose small answers would wait on the peer's
  // delayed acknowledgement).
  void SetNoDelay();
  // From now on a receive that waits longer than `receiveMs`, or a send
  // that waits longer than `sendMs`, gives up (-1, false); 0 waits for ever.
  void SetTimeouts(int receiveMs, int sendMs);
  // Ends both directions without releasing the descriptor: a Receive on
  // another thread returns 0 and the peer sees the connection end.
  void Shutdown();
  void Close();

  // Where the peer meant to connect when a nat redirect sent the connection
  // here; none for a connection made to this address itself.
  std::optional<Destination> OriginalDestination() const;

 private:
  mutable std::mutex m_lock;  // m_fd against Shutdown on another thread
  UniqueFd m_fd;
};

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener() { Close(); }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port of the system's choice).
  // On failure returns the errno value (EADDRINUSE when the port is taken,
  // EACCES when only a privileged program may bind it) and holds no socket;
  // 0 on success. `backlog` is cut to the system's bound (somaxconn).
  int Listen(std::uint16_t port, int backlog);
  // Accept no longer waits: with no connection pending it gives an invalid
  // stream and EAGAIN. The streams it gives still block.
  bool SetNonBlocking();
  bool Valid() const;
  int Handle() const;
  // The port listened on; 0 when not listening.
  std::uint16_t Port() const { return m_port; }
  // Waits for the next connection. An invalid stream when the listener was
  // shut down or failed (`error` gets the errno value).
  TcpStream Accept(int* error = nullptr);
  // Wakes an Accept in progress for good.
  void Shutdown();
  void Close();

 private:
  mutable std::mutex m_lock;
  UniqueFd m_fd;
  std::uint16_t m_port = 0;
};

// The lowest port that a program without privileges may bind in this
// network namespace (1024 unless the system was told otherwise); none when
// it cannot be read.
std::optional<std::uint16_t> FirstUnprivilegedPort();

}  // namespace platform::tcp
