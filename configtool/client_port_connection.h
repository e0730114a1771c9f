// The configuration tool's link to the member's client over the client's
// request port (127.0.0.1, the user's port in the client's port table).
//
// A request may carry the administrator's access code, which opens the
// parent's window: it goes only to the client itself. Before anything is
// sent, the server's end of the connection must be a socket made by this
// user and held by the installed client program; a server whose process
// this user cannot read (the client makes itself non-dumpable) is taken
// for the client only while a process of this user named as the client
// runs. Anything else (another user, or another program of this user that
// took the port) gets nothing. Answers are read and not looked at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/tcp/tcp_stream.h"

namespace configtool {

class ClientPortConnection {
 public:
  struct Options {
    // The port; the user's request port when 0.
    std::uint16_t port = 0;
    // The client program the server must run; the installed one when empty.
    std::filesystem::path program;
    // Whether the client is running (IsClientRunning when empty).
    std::function<bool()> clientRunning;
    // Makes sure the client runs before connecting (EnsureClientRunning
    // when empty).
    std::function<bool()> ensureClient;
    // The listener pipe to ask outside provider mode (ConsoleListenerPipe
    // when empty).
    std::function<std::optional<std::wstring>()> listenerPipe;
    // The uid the tool runs as (this process's when empty).
    std::function<std::uint32_t()> callerUid;
  };

  ClientPortConnection() = default;
  explicit ClientPortConnection(Options options) : m_options(std::move(options)) {}

  // Connected (and the server checked); false when the client could not be
  // started, reached or trusted.
  bool Connect();
  // Drops a link whose peer has gone.
  void CheckConnection();
  // Sends `request` and reads one answer of up to `answerLimit` bytes; an
  // error closes the link. Nothing is sent over a link that is not
  // connected.
  void Send(const std::string& request, std::size_t answerLimit);
  void Close();
  bool Connected() const { return m_connected; }
  // Why the last Connect failed.
  const std::string& Why() const { return m_why; }

 private:
  Options m_options;
  platform::tcp::TcpStream m_stream;
  bool m_connected = false;
  std::string m_why;
};

}  // namespace configtool
