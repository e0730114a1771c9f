#include "platform/http/testing/stand_in_ftp_server.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace platform::http::testing {
namespace {

using namespace std::chrono_literals;

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// "|1|127.0.0.1|port|" (EPRT) or "127,0,0,1,p1,p2" (PORT): the port, or 0 for
// anything but a loopback address.
std::uint16_t DataPort(const std::string& verb, const std::string& argument) {
  if (verb == "EPRT") {
    char address[64] = {};
    unsigned port = 0;
    if (std::sscanf(argument.c_str(), "|1|%63[0-9.]|%u|", address, &port) != 2) return 0;
    if (std::string(address) != "127.0.0.1" || port == 0 || port > 65535) return 0;
    return static_cast<std::uint16_t>(port);
  }
  unsigned a, b, c, d, p1, p2;
  if (std::sscanf(argument.c_str(), "%u,%u,%u,%u,%u,%u", &a, &b, &c, &d, &p1, &p2) != 6) return 0;
  if (a != 127 || b != 0 || c != 0 || d != 1 || p1 > 255 || p2 > 255) return 0;
  return static_cast<std::uint16_t>(p1 * 256 + p2);
}

}  // namespace

StandInFtpServer::StandInFtpServer(std::string user, std::string password)
    : m_user(std::move(user)), m_password(std::move(password)) {
  m_folders.insert("/");
  m_listen = ListenOnLoopback(m_port);
  if (m_listen) m_thread = std::thread([this] { Run(); });
}

StandInFtpServer::~StandInFtpServer() {
  m_stopping = true;
  m_waker.Wake();
  if (m_thread.joinable()) m_thread.join();
}

void StandInFtpServer::AddFolder(const std::string& folder) {
  std::lock_guard guard(m_lock);
  for (std::size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
    m_folders.insert(folder.substr(0, slash));
    if (slash == std::string::npos) break;
  }
}

void StandInFtpServer::AddFile(const std::string& path, std::string content) {
  const std::size_t slash = path.rfind('/');
  if (slash != 0 && slash != std::string::npos) AddFolder(path.substr(0, slash));
  std::lock_guard guard(m_lock);
  m_files[path] = std::move(content);
}

std::optional<std::string> StandInFtpServer::File(const std::string& path) const {
  std::lock_guard guard(m_lock);
  auto it = m_files.find(path);
  if (it == m_files.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> StandInFtpServer::Commands() const {
  std::lock_guard guard(m_lock);
  return m_commands;
}

int StandInFtpServer::Connections() const {
  std::lock_guard guard(m_lock);
  return m_connections;
}

std::string StandInFtpServer::Resolve(const std::string& current, const std::string& name) const {
  if (!name.empty() && name.front() == '/') return name.size() > 1 && name.back() == '/' ? name.substr(0, name.size() - 1) : name;
  std::string path = current == "/" ? "/" + name : current + "/" + name;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void StandInFtpServer::Run() {
  for (;;) {
    if (!WaitReadable(m_listen.get(), m_waker.fd(), 1s)) {
      if (m_stopping) return;
      continue;
    }
    Fd control(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!control) continue;
    {
      std::lock_guard guard(m_lock);
      ++m_connections;
    }
    if (m_silent) {
      // Hold the connection without a word until the client gives up.
      std::string ignored;
      while (WaitReadable(control.get(), m_waker.fd(), 10s) && ReceiveSome(control.get(), ignored) > 0) {
      }
      continue;
    }
    Serve(control.get());
  }
}

void StandInFtpServer::Serve(int control) {
  if (!SendAll(control, "220 stand-in ready\r\n")) return;
  std::string pending;
  std::string givenUser;
  bool loggedIn = false;
  std::string current = "/";
  std::uint16_t dataPort = 0;
  for (;;) {
    std::size_t end;
    while ((end = pending.find("\r\n")) == std::string::npos) {
      if (!WaitReadable(control, m_waker.fd(), 10s) || ReceiveSome(control, pending) <= 0) return;
    }
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 2);
    {
      std::lock_guard guard(m_lock);
      m_commands.push_back(line);
    }
    const std::size_t space = line.find(' ');
    const std::string verb = Upper(line.substr(0, space));
    const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);

    std::string reply;
    if (verb == "USER") {
      givenUser = argument;
      reply = "331 password please";
    } else if (verb == "PASS") {
      loggedIn = givenUser == m_user && argument == m_password;
      reply = loggedIn ? "230 logged in" : "530 login incorrect";
    } else if (verb == "QUIT") {
      SendAll(control, "221 bye\r\n");
      return;
    } else if (!loggedIn) {
      reply = "530 not logged in";
    } else if (verb == "PWD") {
      reply = "257 \"" + current + "\"";
    } else if (verb == "CWD") {
      const std::string wanted = Resolve(current, argument);
      std::lock_guard guard(m_lock);
      if (m_folders.count(wanted) != 0) {
        current = wanted;
        reply = "250 ok";
      } else {
        reply = "550 no such folder";
      }
    } else if (verb == "TYPE") {
      reply = "200 type set";
    } else if (verb == "EPRT" || verb == "PORT") {
      dataPort = DataPort(verb, argument);
      reply = dataPort != 0 ? "200 port ok" : "501 bad port";
    } else if (verb == "SIZE") {
      const auto file = File(Resolve(current, argument));
      reply = file ? "213 " + std::to_string(file->size()) : "550 no such file";
    } else if (verb == "RETR" || verb == "STOR") {
      const std::string path = Resolve(current, argument);
      std::optional<std::string> content;
      if (verb == "RETR") {
        content = File(path);
        if (!content) {
          SendAll(control, "550 no such file\r\n");
          continue;
        }
      }
      if (dataPort == 0) {
        SendAll(control, "425 use EPRT or PORT first\r\n");
        continue;
      }
      SendAll(control, "150 opening data connection\r\n");
      Fd data = ConnectToLoopback(dataPort);
      dataPort = 0;
      if (!data) {
        SendAll(control, "425 cannot open data connection\r\n");
        continue;
      }
      if (verb == "RETR") {
        SendAll(data.get(), *content);
      } else {
        std::string received;
        while (WaitReadable(data.get(), m_waker.fd(), 10s) && ReceiveSome(data.get(), received) > 0) {
        }
        std::lock_guard guard(m_lock);
        m_files[path] = std::move(received);
      }
      data = Fd();
      reply = "226 transfer complete";
    } else {
      reply = "502 not implemented";
    }
    if (!SendAll(control, reply + "\r\n")) return;
  }
}

}  // namespace platform::http::testing
