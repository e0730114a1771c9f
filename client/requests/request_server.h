// The local request server: the request protocol served in UTF-8, for peers
// of the same user or root only, on the user's loopback request port
// (common/requestport) to the configuration tool and the core, and on the
// user's filter link (common/requestport/filter_link.h) to the socket filter of her programs.
//
// One thread (platform/tcp's LoopbackServer) waits on every socket and the
// stop event at once and answers each request as soon as it is whole; a
// connection's bytes become text through a RequestStream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/requests/request_protocol.h"
#include "platform/tcp/loopback_server.h"

namespace client::requests {

// Received text without a complete message is given up past this many
// units: a peer that sends no end mark cannot make the client hold more.
inline constexpr std::size_t kMaxUnframedUnits = 65536;

// The number of bytes at the end of `bytes` that begin a UTF-8 sequence
// still missing its later bytes (0 to 3).
std::size_t IncompleteUtf8Tail(std::string_view bytes);

// One connection's received text: bytes in, answers out.
class RequestStream {
 public:
  // Decodes the bytes (a sequence cut at the end waits for the next read;
  // the text of one read ends at its first zero unit), answers every whole
  // message in order and appends the answers in UTF-8 to `reply`. False
  // when the unanswered text has grown past kMaxUnframedUnits: the
  // connection is to be closed.
  bool Feed(std::string_view bytes, std::string& reply, RequestHandlers& handlers);
  // Unanswered text.
  const std::wstring& Pending() const { return m_text; }

 private:
  std::string m_partial;  // the cut UTF-8 sequence of the last read
  std::wstring m_text;
};

class CRequestServer final : private platform::tcp::LoopbackServer::Handler {
 public:
  // Serves `handlers` (the session's in the program). Peers must be of
  // `ownerUid` or root. `linkPath`: the filter link to serve too (empty:
  // none); its file is `ownerUid`'s.
  CRequestServer(RequestHandlers& handlers, std::uint32_t ownerUid, std::filesystem::path linkPath = {});
  ~CRequestServer() override;

  // Starts listening on 127.0.0.1:`port` (0: any free port), retrying while
  // the port is taken. False when the thread cannot start.
  bool Start(std::uint16_t port);
  // The port once listening; 0 when the server stopped without listening.
  std::uint16_t WaitListening() { return m_server.WaitListening(); }
  std::uint16_t Port() const { return m_server.Port(); }
  std::uint32_t RefusedPeers() const { return m_server.RefusedPeers(); }
  std::uint32_t ListenRetries() const { return m_server.ListenRetries(); }
  // Whether the filter link is served (once listening).
  bool ServesFilterLink() const { return m_server.ServesUnixPath(); }
  // Closes every connection and joins the thread.
  void Stop() { m_server.Stop(); }

 private:
  void OnOpen(std::uint64_t id) override;
  bool OnReceive(std::uint64_t id, std::string_view bytes, std::string& reply) override;
  void OnClose(std::uint64_t id) override;

  RequestHandlers& m_handlers;
  std::unordered_map<std::uint64_t, RequestStream> m_streams;  // the server thread's alone
  platform::tcp::LoopbackServer m_server;
};

// Starts the process's request server on the user's port with the session's
// handlers. It runs at most once per process: a start after a stop does
// nothing. False when it did not start.
bool StartRequestServerThread();
// Stops the request server (when it ran), then waits, up to `limitMs`, until
// the process's tracked worker threads have ended. True when none is left.
bool StopRequestServerThread(int limitMs = 10000);
// The running server's port; 0 when none listens.
std::uint16_t RequestServerPort();

}  // namespace client::requests
