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

StandInHttpServer::StandInHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_ = ListenOnLoopback(port_);
  if (listen_) thread_ = std::thread([this] { Run(); });
}

StandInHttpServer::~StandInHttpServer() {
  stopping_ = true;
  waker_.Wake();
  if (thread_.joinable()) thread_.join();
}

std::string StandInHttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> StandInHttpServer::Requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

int StandInHttpServer::Connections() const {
  std::lock_guard guard(lock_);
  return connections_;
}

void StandInHttpServer::Run() {
  for (;;) {
    if (!WaitReadable(listen_.get(), waker_.fd(), 1s)) {
      if (stopping_) return;
      continue;
    }
    Fd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    {
      std::lock_guard guard(lock_);
      ++connections_;
    }
    ReceivedRequest request;
    if (!ReadRequest(client.get(), request)) continue;
    {
      std::lock_guard guard(lock_);
      requests_.push_back(request);
    }
    const Answer answer = handler_(request);
    SendAll(client.get(), answer.bytes);
    if (answer.stall) held_.push_back(std::move(client));
  }
}

bool StandInHttpServer::ReadRequest(int fd, ReceivedRequest& request) {
  std::string data;
  std::size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!WaitReadable(fd, waker_.fd(), 5s) || ReceiveSome(fd, data) <= 0) return false;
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
    if (!WaitReadable(fd, waker_.fd(), 5s) || ReceiveSome(fd, body) <= 0) return false;
  }
  request.body = std::move(body);
  return true;
}

}  // namespace platform::http::testing
