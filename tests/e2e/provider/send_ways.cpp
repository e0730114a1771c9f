// A program of the tests' own that connects to an origin and sends one HTTP
// request the way its first argument names, the ways a preloaded filter's
// calls never see: the C library's own calls, the kernel's ways of moving
// bytes between descriptors, a socket handed to another process, io_uring.
// It prints what it reads back until the connection ends, or "error <name>"
// for a call that failed.
//
//   send_ways <way> <address> <port> <host> <path>
//
// Built without the sanitizers (their runtime must come before a preloaded
// library), and linked as an ordinary program of the member's.
#include <aio.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/base/unique_fd.h"

extern "C" ssize_t __send(int, const void*, size_t, int);
extern "C" ssize_t __write(int, const void*, size_t);
extern "C" int __connect(int, const sockaddr*, socklen_t);

namespace {

int Fail(const char* what) {
  printf("error %s %s\n", what, strerrorname_np(errno));
  return 1;
}

// The origin's address as a socket of `family` names it; its length
// (`shortV6`: the 24-byte form without the scope id).
socklen_t AddressOf(const char* text, int port, int family, bool shortV6, sockaddr_storage& out) {
  memset(&out, 0, sizeof out);
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, text, &v4.sin_addr);
    return sizeof v4;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET6, text, &v6.sin6_addr) != 1) {
    // An IPv4 address, mapped.
    v6.sin6_addr.s6_addr[10] = v6.sin6_addr.s6_addr[11] = 0xFF;
    inet_pton(AF_INET, text, &v6.sin6_addr.s6_addr[12]);
  }
  return shortV6 ? 24 : sizeof v6;
}

int Connected(const char* address, int port, int family, bool shortV6, bool libcAlias) {
  const int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_storage to;
  const socklen_t length = AddressOf(address, port, family, shortV6, to);
  platform::UniqueFd owned(fd);
  const int rc = libcAlias ? __connect(fd, reinterpret_cast<sockaddr*>(&to), length)
                           : connect(fd, reinterpret_cast<sockaddr*>(&to), length);
  return rc == 0 ? owned.Release() : -1;
}

int PrintAnswer(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) return Fail("read");
    if (n == 0) return 0;
    fwrite(buffer, 1, static_cast<size_t>(n), stdout);
  }
}

// A file holding `text`, for the calls that move a file's bytes.
int FileOf(const std::string& text) {
  const int fd = memfd_create("send-ways", 0);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
  lseek(fd, 0, SEEK_SET);
  return fd;
}

bool SendThroughUring(int fd, const std::string& request) {
  io_uring_params params{};
  const int ring = static_cast<int>(syscall(__NR_io_uring_setup, 4, &params));
  if (ring < 0) return false;
  const size_t sqSize = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  const size_t cqSize = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  auto* sq = static_cast<char*>(mmap(nullptr, sqSize, PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_SQ_RING));
  auto* cq = static_cast<char*>(mmap(nullptr, cqSize, PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_CQ_RING));
  auto* sqes = static_cast<io_uring_sqe*>(
      mmap(nullptr, params.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_SQES));
  if (sq == MAP_FAILED || cq == MAP_FAILED || sqes == MAP_FAILED) return false;
  io_uring_sqe& sqe = sqes[0];
  memset(&sqe, 0, sizeof sqe);
  sqe.opcode = IORING_OP_SEND;
  sqe.fd = fd;
  sqe.addr = reinterpret_cast<uint64_t>(request.data());
  sqe.len = static_cast<uint32_t>(request.size());
  auto* tail = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
  auto* array = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
  array[*tail & *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask)] = 0;
  __atomic_store_n(tail, *tail + 1, __ATOMIC_RELEASE);
  if (syscall(__NR_io_uring_enter, ring, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0) return false;
  auto* head = reinterpret_cast<unsigned*>(cq + params.cq_off.head);
  const auto* cqes = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes);
  const int result = cqes[*head & *reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask)].res;
  return result == static_cast<int>(request.size());
}

// The connection goes to a child over SCM_RIGHTS; the child sends the
// request with sendmmsg and prints the answer.
int HandToChild(int fd, const std::string& request) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return Fail("socketpair");
  platform::UniqueFd parentEnd(ends[0]);
  platform::UniqueFd childEnd(ends[1]);
  const pid_t child = fork();
  if (child == 0) {
    parentEnd.Reset();
    char byte;
    iovec part{&byte, 1};
    alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = room;
    message.msg_controllen = sizeof room;
    if (recvmsg(childEnd.Get(), &message, 0) != 1) {
      Fail("recvmsg");
      fflush(stdout);
      _exit(1);
    }
    int received = -1;
    memcpy(&received, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof received);
    iovec data{const_cast<char*>(request.data()), request.size()};
    mmsghdr one{};
    one.msg_hdr.msg_iov = &data;
    one.msg_hdr.msg_iovlen = 1;
    if (sendmmsg(received, &one, 1, 0) != 1) {
      Fail("sendmmsg");
      fflush(stdout);
      _exit(1);
    }
    const int status = PrintAnswer(received);
    fflush(stdout);
    _exit(status);
  }
  childEnd.Reset();
  char byte = 'x';
  iovec part{&byte, 1};
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = room;
  message.msg_controllen = sizeof room;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &fd, sizeof fd);
  if (sendmsg(parentEnd.Get(), &message, 0) != 1) return Fail("sendmsg");
  platform::UniqueFd{fd}.Reset();
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Fast open: the request goes with the connect, by `call`.
int FastOpen(const char* call, const char* address, int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage to;
  const socklen_t length = AddressOf(address, port, AF_INET, false, to);
  iovec data{const_cast<char*>(request.data()), request.size()};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = length;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  ssize_t sent = -1;
  if (strcmp(call, "sendto") == 0) {
    sent = sendto(fd, request.data(), request.size(), MSG_FASTOPEN, reinterpret_cast<sockaddr*>(&to), length);
  } else if (strcmp(call, "sendmsg") == 0) {
    sent = sendmsg(fd, &message, MSG_FASTOPEN);
  } else {
    mmsghdr one{};
    one.msg_hdr = message;
    sent = sendmmsg(fd, &one, 1, MSG_FASTOPEN) == 1 ? static_cast<ssize_t>(one.msg_len) : -1;
  }
  if (sent < 0) return Fail(call);
  return PrintAnswer(fd);
}

// Addresses the program does not own: each call fails with the C
// library's own EFAULT, and the program goes on.
int BadPointers(const char* address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  auto* nowhere = reinterpret_cast<sockaddr*>(16);
  errno = 0;
  printf("connect %s\n", connect(fd, nowhere, sizeof(sockaddr_in)) == 0 ? "0" : strerrorname_np(errno));
  errno = 0;
  printf("sendto %s\n", sendto(fd, "x", 1, MSG_FASTOPEN, nowhere, sizeof(sockaddr_in)) >= 0 ? "sent" : strerrorname_np(errno));
  errno = 0;
  printf("sendmsg %s\n",
         sendmsg(fd, reinterpret_cast<msghdr*>(16), MSG_FASTOPEN) >= 0 ? "sent" : strerrorname_np(errno));
  const int good = Connected(address, port, AF_INET, false, false);
  errno = 0;
  printf("getpeername %s\n",
         getpeername(good, nowhere, reinterpret_cast<socklen_t*>(16)) == 0 ? "0" : strerrorname_np(errno));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: send_ways <way> <address> <port> <host> <path>\n");
    return 2;
  }
  const std::string way = argv[1];
  const char* address = argv[2];
  const int port = atoi(argv[3]);
  const std::string request =
      std::string("GET ") + argv[5] + " HTTP/1.1\r\nHost: " + argv[4] + "\r\nConnection: close\r\n\r\n";
  if (way == "bad-pointers") return BadPointers(address, port);
  if (way.starts_with("fastopen-")) return FastOpen(way.c_str() + 9, address, port, request);
  // A descriptor the program's stdio had, and closed, before the socket
  // took its number.
  if (way == "after-fclose") fclose(fopen("/dev/null", "r"));
  const bool v6 = way.starts_with("v6-");
  const int fd = Connected(address, port, v6 ? AF_INET6 : AF_INET, v6, way == "__connect");
  if (fd < 0) return Fail("connect");
  if (way == "stdio" || way == "after-fclose") {
    FILE* stream = fdopen(dup(fd), "w");
    fputs(request.c_str(), stream);
    if (fflush(stream) != 0) return Fail("fflush");
  } else if (way == "splice" || way == "vmsplice") {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return Fail("pipe");
    iovec data{const_cast<char*>(request.data()), request.size()};
    const ssize_t in = way == "splice" ? write(pipeEnds[1], request.data(), request.size())
                                       : vmsplice(pipeEnds[1], &data, 1, 0);
    if (in != static_cast<ssize_t>(request.size())) return Fail("into the pipe");
    if (splice(pipeEnds[0], nullptr, fd, nullptr, request.size(), 0) < 0) return Fail("splice");
  } else if (way == "pwritev2") {
    iovec data{const_cast<char*>(request.data()), request.size()};
    if (pwritev2(fd, &data, 1, -1, 0) < 0) return Fail("pwritev2");
  } else if (way == "sendfile") {
    const int file = FileOf(request);
    if (sendfile(fd, file, nullptr, request.size()) < 0) return Fail("sendfile");
  } else if (way == "aio_write") {
    aiocb block{};
    block.aio_fildes = fd;
    block.aio_buf = const_cast<char*>(request.data());
    block.aio_nbytes = request.size();
    if (aio_write(&block) != 0) return Fail("aio_write");
    const aiocb* list[] = {&block};
    while (aio_error(&block) == EINPROGRESS) aio_suspend(list, 1, nullptr);
    if (aio_return(&block) < 0) return Fail("aio_return");
  } else if (way == "__send") {
    if (__send(fd, request.data(), request.size(), 0) < 0) return Fail("__send");
  } else if (way == "__write" || way == "__connect" || way == "v6-24" || way == "v6-24-mapped") {
    if (__write(fd, request.data(), request.size()) < 0) return Fail("__write");
  } else if (way == "io_uring") {
    if (!SendThroughUring(fd, request)) return Fail("io_uring");
  } else if (way == "scm_rights") {
    return HandToChild(fd, request);
  } else {
    fprintf(stderr, "no way %s\n", way.c_str());
    return 2;
  }
  return PrintAnswer(fd);
}
