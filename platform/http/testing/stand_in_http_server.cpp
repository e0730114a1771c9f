#include "platform/http/testing/stand_in_http_server.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>

namespace platform::http::testing {
namespace {

using namespace std::chrono_literals;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> ReceivedRequest::Header(std::string_view name) const {
  const std::string wanted = Lower(name);
  for (const auto& [key, value] : headers) {
    if (Lower(key) == wanted) return value;
  }
  return std::nullopt;
}

std::string MakeResponse(int status, std::string_view reason, std::string_view body,
                         const std::vector<std::string>& headerLines, bool forHead) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const std::string& line : headerLines) out += line + "\r\n";
  if (!forHead) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!forHead) out.append(body);
  return out;
}

StandInHttpServer::StandInHttpServer(Handler handler) : m_handler(std::move(handler)) {
  m_listen = ListenOnLoopback(m_port);
  if (m_listen) m_thread = std::thread([this] { Run(); });
}

StandInHttpServer::~StandInHttpServer() {
  m_stopping = true;
  m_waker.Wake();
  if (m_thread.joinable()) m_thread.join();
}

std::string StandInHttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::vector<ReceivedRequest> StandInHttpServer::Requests() const {
  std::lock_guard guard(m_lock);
  return m_requests;
}

int StandInHttpServer::Connections() const {
  std::lock_guard guard(m_lock);
  return m_connections;
}

void StandInHttpServer::Run() {
  for (;;) {
    if (!WaitReadable(m_listen.get(), m_waker.fd(), 1s)) {
      if (m_stopping) return;
      continue;
    }
    Fd client(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    {
      std::lock_guard guard(m_lock);
      ++m_connections;
    }
    ReceivedRequest request;
    if (!ReadRequest(client.get(), request)) continue;
    {
      std::lock_guard guard(m_lock);
      m_requests.push_back(request);
    }
    const Answer answer = m_handler(request);
    SendAll(client.get(), answer.bytes);
    if (answer.stall) m_held.push_back(std::move(client));
  }
}

bool StandInHttpServer::ReadRequest(int fd, ReceivedRequest& request) {
  std::string data;
  std::size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!WaitReadable(fd, m_waker.fd(), 5s) || ReceiveSome(fd, data) <= 0) return false;
  }
  std::string_view head(data.data(), headerEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  const std::size_t firstSpace = requestLine.find(' ');
  const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) return false;
  request.method = std::string(requestLine.substr(0, firstSpace));
  request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  std::size_t contentLength = 0;
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(Trim(line.substr(colon + 1)));
    if (Lower(name) == "content-length") contentLength = std::strtoul(value.c_str(), nullptr, 10);
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  std::string body = data.substr(headerEnd + 4);
  while (body.size() < contentLength) {
    if (!WaitReadable(fd, m_waker.fd(), 5s) || ReceiveSome(fd, body) <= 0) return false;
  }
  request.body = std::move(body);
  return true;
}

}  // namespace platform::http::testing
