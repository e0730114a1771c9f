#include "tests/httpserver/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testkit {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HttpServer::HttpServer(std::map<std::string, std::string> pages) : m_pages(std::move(pages)) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(std::uint16_t port, std::string* error, const std::string& at) {
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    m_listener.Reset();
    return false;
  };
  m_listener.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!m_listener) return fail("socket");
  const int on = 1;
  setsockopt(m_listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, at.c_str(), &address.sin_addr) != 1) {
    errno = EINVAL;
    return fail("address");
  }
  if (bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("bind");
  if (listen(m_listener.Get(), 128) != 0) return fail("listen");
  socklen_t length = sizeof address;
  getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  m_wake.Reset(eventfd(0, EFD_CLOEXEC));
  m_acceptor = std::thread([this] { AcceptLoop(); });
  return true;
}

void HttpServer::Stop() {
  if (m_stop.exchange(true)) return;
  if (m_wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_wake.Get(), &one, sizeof one);
  }
  if (m_acceptor.joinable()) m_acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(m_mutex);
    workers.swap(m_workers);
  }
  for (auto& worker : workers) worker.join();
  m_listener.Reset();
  m_wake.Reset();
}

std::vector<std::string> HttpServer::Requests() const {
  std::lock_guard guard(m_mutex);
  return m_requests;
}

void HttpServer::AcceptLoop() {
  while (!m_stop) {
    pollfd fds[2] = {{m_listener.Get(), POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0) continue;
    if (fds[1].revents) break;
    const int fd = accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard guard(m_mutex);
    m_workers.emplace_back([this, fd] { Serve(platform::UniqueFd(fd)); });
  }
}

void HttpServer::Serve(platform::UniqueFd connection) {
  const int fd = connection.Get();
  std::string buffer;
  char chunk[4096];
  while (!m_stop) {
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buffer.size() > kMaxHead) break;
      pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0 || fds[1].revents) break;
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::size_t space = line.find(' ');
    const std::string method = line.substr(0, space);
    const std::string path = space == std::string::npos ? "" : line.substr(space + 1, line.find(' ', space + 1) - space - 1);
    {
      std::lock_guard guard(m_mutex);
      m_requests.push_back(method + " " + path);
    }
    const auto page = m_pages.find(path);
    const bool found = page != m_pages.end() && (method == "GET" || method == "HEAD");
    const std::string body = found ? page->second : "not found\n";
    std::string answer = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                         "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (method != "HEAD") answer += body;
    if (!SendAll(fd, answer)) break;
  }
}

}  // namespace testkit
