// A tiny HTTP server on 127.0.0.1 that answers each request with whatever the
// test's handler returns, on a thread of its own. One request per connection;
// connections are served one after another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/testing/loopback.h"

namespace platform::http::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  // as on the request line ("/x?y", or a whole URL for a proxy)
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  std::string body;

  // The first header of that name (any case).
  std::optional<std::string> Header(std::string_view name) const;
};

struct Answer {
  std::string bytes;   // written as they are
  bool stall = false;  // then hold the connection open without another byte
};

// A whole response: status line, the given header lines, Content-Length (not
// for a HEAD request's answer when `forHead`), the empty line and the body.
std::string MakeResponse(int status, std::string_view reason, std::string_view body,
                         const std::vector<std::string>& headerLines = {}, bool forHead = false);

class StandInHttpServer {
 public:
  using Handler = std::function<Answer(const ReceivedRequest&)>;

  explicit StandInHttpServer(Handler handler);
  ~StandInHttpServer();
  StandInHttpServer(const StandInHttpServer&) = delete;
  StandInHttpServer& operator=(const StandInHttpServer&) = delete;

  std::uint16_t port() const { return m_port; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path = "/") const;
  // Every request answered so far, in order.
  std::vector<ReceivedRequest> Requests() const;
  // Connections accepted so far (also those that sent no complete request).
  int Connections() const;

 private:
  void Run();
  bool ReadRequest(int fd, ReceivedRequest& request);

  Handler m_handler;
  std::uint16_t m_port = 0;
  Fd m_listen;
  Waker m_waker;
  std::atomic<bool> m_stopping{false};
  mutable std::mutex m_lock;
  std::vector<ReceivedRequest> m_requests;
  int m_connections = 0;
  std::vector<Fd> m_held;
  std::thread m_thread;
};

}  // namespace platform::http::testing
