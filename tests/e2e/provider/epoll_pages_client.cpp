// An event-driven HTTP client for the provider-mode tests: it fetches many
// pages of one server at once, each on its own non-blocking connection, all
// waited for by one edge-triggered epoll loop, reading in small pieces until
// each answer is complete (its Content-Length) or its connection ends.
// Paths joined by "+" are asked on one connection, pipelined in one send.
//
//   ks_epoll_pages_client <IPv4 address> <port> <path>[+<path>...]...
//
// Prints, in the order the paths were given, "== <path> <bytes>\n", the
// answer's bytes as they came and "\n". Exits 0 once every answer is in, 1
// on an error, 2 when two minutes pass without an event (a busy machine may
// take longer than that over all the answers, never that long without one).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/unique_fd.h"

namespace {

struct Fetch {
  std::string path;
  std::vector<std::string> requests;
  int fd = -1;
  bool connected = false;
  bool sent = false;
  bool done = false;
  std::string answer;
};

// Whether `answer` holds `count` whole answers, each a head and the body
// its Content-Length gives; an answer without one ends with its connection.
bool Complete(const std::string& answer, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t headEnd = answer.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) return false;
    std::string head = answer.substr(at, headEnd - at);
    for (char& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const std::size_t field = head.find("\r\ncontent-length:");
    if (field == std::string::npos) return false;
    at = headEnd + 4 + std::strtoull(head.c_str() + field + 17, nullptr, 10);
    if (answer.size() < at) return false;
  }
  return true;
}

void Finish(int epoll, Fetch& fetch) {
  epoll_ctl(epoll, EPOLL_CTL_DEL, fetch.fd, nullptr);
  platform::UniqueFd{std::exchange(fetch.fd, -1)}.Reset();
  fetch.done = true;
}

// Reads what has come until the socket has no more (edge-triggered).
bool ReadAvailable(int epoll, Fetch& fetch) {
  char piece[1000];
  for (;;) {
    const ssize_t got = recv(fetch.fd, piece, sizeof piece, 0);
    if (got > 0) {
      fetch.answer.append(piece, static_cast<std::size_t>(got));
      if (Complete(fetch.answer, fetch.requests.size())) {
        Finish(epoll, fetch);
        return true;
      }
      continue;
    }
    if (got == 0) {
      Finish(epoll, fetch);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    std::fprintf(stderr, "%s: receive: %s\n", fetch.path.c_str(), std::strerror(errno));
    return false;
  }
}

bool SendRequest(Fetch& fetch, const std::string& host) {
  std::string request;
  for (const std::string& path : fetch.requests) request += "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  std::size_t at = 0;
  while (at < request.size()) {
    const ssize_t sent = send(fetch.fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (sent > 0) {
      at += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      // A request this small fits any new connection's send buffer.
      std::fprintf(stderr, "%s: send: %s\n", fetch.path.c_str(), std::strerror(errno));
      return false;
    }
  }
  fetch.sent = true;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s address port path...\n", argv[0]);
    return 1;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &server.sin_addr) != 1) return 1;
  const std::string host = std::string(argv[1]) + ":" + argv[2];
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return 1;
  std::vector<Fetch> fetches(static_cast<std::size_t>(argc - 3));
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    Fetch& fetch = fetches[i];
    fetch.path = argv[i + 3];
    for (std::size_t from = 0;;) {
      const std::size_t plus = fetch.path.find('+', from);
      fetch.requests.push_back(fetch.path.substr(from, plus - from));
      if (plus == std::string::npos) break;
      from = plus + 1;
    }
    fetch.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fetch.fd < 0) return 1;
    if (connect(fetch.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) {
      std::fprintf(stderr, "%s: connect: %s\n", fetch.path.c_str(), std::strerror(errno));
      return 1;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = i;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, fetch.fd, &event) != 0) return 1;
  }
  std::size_t left = fetches.size();
  auto lastEvent = std::chrono::steady_clock::now();
  while (left > 0) {
    if (std::chrono::steady_clock::now() - lastEvent > std::chrono::minutes(2)) {
      std::fprintf(stderr, "%zu answers still open after two minutes without an event\n", left);
      return 2;
    }
    epoll_event events[16];
    const int ready = epoll_wait(epoll, events, 16, 1000);
    if (ready < 0 && errno != EINTR) return 1;
    if (ready > 0) lastEvent = std::chrono::steady_clock::now();
    for (int e = 0; e < ready; ++e) {
      Fetch& fetch = fetches[events[e].data.u64];
      if (fetch.done) continue;
      if (!fetch.connected && (events[e].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fetch.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          std::fprintf(stderr, "%s: connect: %s\n", fetch.path.c_str(), std::strerror(error));
          return 1;
        }
        fetch.connected = true;
        if (!SendRequest(fetch, host)) return 1;
      }
      // Edge-triggered: whatever woke the loop, read all there is.
      if (fetch.sent && !ReadAvailable(epoll, fetch)) return 1;
      if (fetch.done) --left;
    }
  }
  for (const Fetch& fetch : fetches) {
    std::printf("== %s %zu\n", fetch.path.c_str(), fetch.answer.size());
    std::fwrite(fetch.answer.data(), 1, fetch.answer.size(), stdout);
    std::printf("\n");
  }
  return 0;
}
