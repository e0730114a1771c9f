// IMailStream: one side of a relayed mail conversation (the mail client's
// connection or the server's), as the relays read and write it. The service
// uses TCP connections (TcpMailStream); tests script a peer whose bytes
// arrive in chunks of their choosing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tcp/tcp_stream.h"

namespace core::service::mail {

class IMailStream {
 public:
  virtual ~IMailStream() = default;
  // Bytes read (> 0), 0 when the peer closed or the stream was shut down,
  // -1 on an error; blocks until one of these.
  virtual long Receive(char* buffer, std::size_t size) = 0;
  // Writes every byte; false when the peer cannot take them.
  virtual bool SendAll(std::string_view bytes) = 0;
  // Ends the conversation both ways; a Receive in progress on another
  // thread returns 0. Any thread may call it.
  virtual void Shutdown() = 0;
  // A number for log lines.
  virtual int Handle() const = 0;
  // A descriptor that turns readable when Receive has something to give
  // (bytes, or the end); -1 for a stream that has none, which is then only
  // read on a thread that may wait.
  virtual int WaitDescriptor() const { return -1; }
  // Receive would return at once (bytes or the end have come); false where
  // that cannot be told without waiting.
  virtual bool ReadableNow() const { return false; }
};

// Opens the connection to a mail server: the requested server's dotted
// address and port. Null when it cannot be reached (`error` says why).
class IMailConnector {
 public:
  virtual ~IMailConnector() = default;
  virtual std::unique_ptr<IMailStream> Connect(const std::string& address, std::uint16_t port,
                                               std::string& error) = 0;
};

// A TCP connection as a mail stream.
class TcpMailStream : public IMailStream {
 public:
  explicit TcpMailStream(platform::tcp::TcpStream stream) : m_stream(std::move(stream)) {}
  long Receive(char* buffer, std::size_t size) override { return m_stream.Receive(buffer, size); }
  bool SendAll(std::string_view bytes) override { return m_stream.SendAll(bytes); }
  void Shutdown() override { m_stream.Shutdown(); }
  int Handle() const override { return m_stream.Handle(); }
  int WaitDescriptor() const override { return m_stream.Handle(); }
  bool ReadableNow() const override { return m_stream.ReadableNow(); }

 private:
  platform::tcp::TcpStream m_stream;
};

// How long the relays wait on either side before they give up.
struct MailTimeouts {
  std::chrono::milliseconds connect{30'000};       // to reach the server
  std::chrono::milliseconds serverAnswer{300'000};  // for each receive of a server's answer
  std::chrono::milliseconds clientIdle{600'000};    // for the client's next command or body bytes
  std::chrono::milliseconds clientSend{300'000};    // for the client to take what is sent to it
};

// Connects over TCP (IPv4).
class TcpMailConnector : public IMailConnector {
 public:
  explicit TcpMailConnector(MailTimeouts timeouts = {}) : m_timeouts(timeouts) {}
  std::unique_ptr<IMailStream> Connect(const std::string& address, std::uint16_t port, std::string& error) override {
    platform::tcp::TcpStream stream =
        platform::tcp::TcpStream::Connect(address, port, &error, static_cast<int>(m_timeouts.connect.count()));
    if (!stream.Valid()) return nullptr;
    const int answer = static_cast<int>(m_timeouts.serverAnswer.count());
    stream.SetTimeouts(answer, answer);
    stream.SetNoDelay();
    return std::make_unique<TcpMailStream>(std::move(stream));
  }

 private:
  MailTimeouts m_timeouts;
};

}  // namespace core::service::mail
