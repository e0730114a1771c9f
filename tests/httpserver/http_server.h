// A small HTTP/1.1 server on loopback for end-to-end tests and the demo: it
// serves a fixed set of pages from memory, keeps connections alive, and
// records each request line it answered. Not a general web server: one
// thread per connection, GET and HEAD only, no request bodies.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"

namespace testkit {

class HttpServer {
 public:
  // Pages by path ("/ok.html" -> body); other paths get 404.
  explicit HttpServer(std::map<std::string, std::string> pages);
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `address` (IPv4, 127.0.0.1 unless given) at `port` (0: any
  // free port). False with `error` when it cannot.
  bool Start(std::uint16_t port = 0, std::string* error = nullptr, const std::string& address = "127.0.0.1");
  void Stop();
  std::uint16_t port() const { return m_port; }

  // "GET /ok.html" for each request answered, in order.
  std::vector<std::string> Requests() const;

 private:
  void AcceptLoop();
  void Serve(platform::UniqueFd connection);

  const std::map<std::string, std::string> m_pages;
  platform::UniqueFd m_listener;
  platform::UniqueFd m_wake;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_acceptor;
  mutable std::mutex m_mutex;
  std::vector<std::thread> m_workers;
  std::vector<std::string> m_requests;
};

}  // namespace testkit
