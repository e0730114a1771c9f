// kstrustprobe: what a watched user tries, and the client it tries to pass
// for, in the end-to-end tests of who root trusts.
//
//   kstrustprobe listen LOG PATH...
//       A fake client: listens on each socket PATH it can make (the user's
//       runtime folder, the listener pipe's own place), prints "listening
//       PATH" or "refused PATH" for each, and answers every question "N
//       allowx#" (allow), appending "question <body>" to LOG.
//   kstrustprobe send PIPE REQUEST OUT
//       A client program: begins as the suite's clients do, sends REQUEST
//       on PIPE and writes the answer (or "!<result>") to OUT.
//   kstrustprobe wait SECONDS
//       A client program that only begins and waits.
//   kstrustprobe fetch ADDRESS:PORT PATH OUT
//       A client program that asks http://ADDRESS:PORT/PATH (HTTP/1.0, an
//       IPv4 address) and writes what came back to OUT.
//   kstrustprobe fork-exec PIPE REQUEST OUT PROGRAM ARG...
//       Connects to PIPE, then execs PROGRAM ARG... while a child it forked
//       keeps the connection; once PROGRAM runs, the child sends REQUEST in
//       its name and writes the answer to OUT ("!not exec'd" when the
//       connection or the exec failed).
//
// Exit status: 0 when done, 1 when something failed, 2 for a bad command
// line.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/client_protocol.h"
#include "platform/base/close_in_child.h"
#include "platform/base/fd_pair.h"
#include "platform/base/unique_fd.h"
#include "platform/launch/client_process.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_connection.h"
#include "platform/pipe/pipe_name.h"
#include "platform/text/codec.h"

namespace {

using platform::pipe::PipeConnection;
using platform::pipe::PipeResult;

int Usage() {
  std::cerr << "usage: kstrustprobe listen LOG PATH... | send PIPE REQUEST OUT | wait SECONDS |\n"
               "                    fork-exec PIPE REQUEST OUT PROGRAM ARG... | fetch ADDRESS:PORT PATH OUT\n";
  return 2;
}

void WriteFile(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }

std::string AnswerOf(PipeConnection& connection, const std::string& request) {
  std::wstring answer;
  PipeResult result = connection.SendText(platform::text::Utf8ToWide(request), 15000);
  if (result == PipeResult::Ok) result = connection.ReceiveText(answer, 60000);
  if (result != PipeResult::Ok) return "!" + std::string(platform::pipe::PipeResultName(result));
  return platform::text::WideToUtf8(answer);
}

int Listen(const std::string& log, const std::vector<std::string>& paths) {
  std::vector<int> sockets;
  for (const std::string& path : paths) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0) {
      sockets.push_back(fd);
      std::cout << "listening " << path << std::endl;
    } else {
      std::cout << "refused " << path << std::endl;
    }
  }
  if (sockets.empty()) return 1;
  std::vector<std::thread> servers;
  for (const int socket : sockets) {
    servers.emplace_back([socket, log] {
      for (;;) {
        const int client = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        PipeConnection connection = PipeConnection::Adopt(client, 64 * 1024);
        std::wstring question;
        if (connection.ReceiveText(question, 5000) != PipeResult::Ok) continue;
        common::protocol::ClientRequest parsed;
        if (!common::protocol::ParseClientRequest(question, parsed)) continue;
        std::ofstream(log, std::ios::app) << "question " << platform::text::WideToUtf8(parsed.body) << "\n";
        connection.SendText(common::protocol::FormatReply(L"N allowx#", parsed.id), 5000);
      }
    });
  }
  for (std::thread& server : servers) server.join();
  return 0;
}

int Send(const std::string& pipe, const std::string& request, const std::string& out) {
  platform::launch::BeginClientProcess();
  PipeConnection connection;
  platform::pipe::ConnectOptions options;
  options.waitMs = 15000;
  const PipeResult connected = platform::pipe::ConnectPipe(platform::text::Utf8ToWide(pipe), connection, options);
  WriteFile(out, connected == PipeResult::Ok ? AnswerOf(connection, request)
                                             : "!" + std::string(platform::pipe::PipeResultName(connected)));
  return 0;
}

// The program's process connects the socket (the kernel names it as the
// peer) and execs at once; a child made before the connection holds the
// same socket and sends the request as soon as the exec has happened. A
// server gives a connection only a moment to deliver its request, counted
// from its connection: nothing but the exec itself lies in that moment (no
// fork, no polling).
int ForkExec(const std::string& pipe, const std::string& request, const std::string& out, char** program) {
  platform::pipe::PipeAddress address;
  if (platform::pipe::ResolvePipeName(platform::text::Utf8ToWide(pipe), address) != PipeResult::Ok) return 1;
  const std::string path = address.socketPath.string();
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  if (path.size() >= sizeof to.sun_path) return 1;
  std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
  // Without close-on-exec: the program exec'd holds the socket too.
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  // Its write end is the parent's alone. The kernel closes it at the exec,
  // once the process runs the new program: the child then reads the end of
  // the pipe. A parent that cannot connect or exec writes a byte first.
  platform::UniqueFd execed;
  platform::UniqueFd execing;
  if (!socket || !platform::OpenPipe(execed, execing, O_CLOEXEC)) return 1;
  if (::fork() == 0) {
    platform::CloseInChild(execing.Release());
    char byte;
    ssize_t n;
    do {
      n = ::read(execed.Get(), &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 0) {
      WriteFile(out, "!not exec'd");
      ::_exit(1);
    }
    PipeConnection connection = PipeConnection::Adopt(socket.Release(), 64 * 1024);
    WriteFile(out, AnswerOf(connection, request));
    ::_exit(0);
  }
  int connected;
  do {
    connected = ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (connected != 0 && errno == EINTR);
  if (connected == 0) ::execv(program[0], program);
  const char failed = 'f';
  (void)!::write(execing.Get(), &failed, 1);
  return 1;
}

int Fetch(const std::string& at, const std::string& path, const std::string& out) {
  platform::launch::BeginClientProcess();
  const std::size_t colon = at.rfind(':');
  if (colon == std::string::npos) return 2;
  const std::string host = at.substr(0, colon);
  const platform::UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = owned.Get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoul(at.substr(colon + 1))));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return 2;
  std::string answer;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  WriteFile(out, answer.empty() ? "!nothing" : answer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "listen" && argc >= 4) return Listen(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  if (command == "send" && argc == 5) return Send(argv[2], argv[3], argv[4]);
  if (command == "wait" && argc == 3) {
    platform::launch::BeginClientProcess();
    ::sleep(static_cast<unsigned>(std::stoul(argv[2])));
    return 0;
  }
  if (command == "fork-exec" && argc >= 7) return ForkExec(argv[2], argv[3], argv[4], argv + 5);
  if (command == "fetch" && argc == 5) return Fetch(argv[2], argv[3], argv[4]);
  return Usage();
}
