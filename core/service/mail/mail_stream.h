// IMailStream: one side of a relayed mail conversation (the mail client's
// connection or the server's), as the relays read and write it. The service
// uses TCP connections (TcpMailStream); tests script a peer whose bytes
// arrive in chunks of their choosing.
#pragma once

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

 private:
  platform::tcp::TcpStream m_stream;
};

// Connects over TCP (IPv4).
class TcpMailConnector : public IMailConnector {
 public:
  std::unique_ptr<IMailStream> Connect(const std::string& address, std::uint16_t port, std::string& error) override {
    platform::tcp::TcpStream stream = platform::tcp::TcpStream::Connect(address, port, &error);
    if (!stream.Valid()) return nullptr;
    return std::make_unique<TcpMailStream>(std::move(stream));
  }
};

}  // namespace core::service::mail
