// A library of the member's own, as she may load one into any program with
// LD_PRELOAD. When KS_HER_GET names "<address> <port> <target>", its
// constructor asks for that target over plain HTTP on a connection made
// through the C library's connect, prints the answer (or "error <call>
// <errno name>") and ends the program before its main runs.
//
// Built without the sanitizers (their runtime must come before a preloaded
// library).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

void Say(const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(1, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int Fail(const char* what) {
  Say(std::string("error ") + what + " " + strerrorname_np(errno) + "\n");
  return 1;
}

int Fetch(const char* order) {
  char address[64] = {};
  char target[512] = {};
  int port = 0;
  if (sscanf(order, "%63s %d %511s", address, &port, target) != 3) return Fail("KS_HER_GET");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &to.sin_addr) != 1) return Fail("address");
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket");
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Fail("connect");
  const std::string request = std::string("GET ") + target + " HTTP/1.1\r\nHost: " + address + ":" +
                              std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return Fail("send");
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) return Fail("read");
    if (n == 0) return 0;
    Say(std::string(buffer, static_cast<std::size_t>(n)));
  }
}

__attribute__((constructor)) void FetchAtLoad() {
  const char* order = getenv("KS_HER_GET");
  if (order == nullptr) return;
  _exit(Fetch(order));
}

}  // namespace
