// A tiny scripted FTP server on 127.0.0.1 for tests, on a thread of its own:
// one login, a set of folders and files in memory, active data connections
// (EPRT or PORT, back to 127.0.0.1 only), RETR and STOR in binary. Control
// connections are served one after another.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/loopback.h"

namespace platform::http::testing {

class StandInFtpServer {
 public:
  // The one login the server accepts.
  StandInFtpServer(std::string user, std::string password);
  ~StandInFtpServer();
  StandInFtpServer(const StandInFtpServer&) = delete;
  StandInFtpServer& operator=(const StandInFtpServer&) = delete;

  std::uint16_t port() const { return m_port; }

  // Adds a folder (absolute, "/a/b") and its parents.
  void AddFolder(const std::string& folder);
  // Adds a file (absolute path) and its folders.
  void AddFile(const std::string& path, std::string content);
  // A file's content (added or stored), if it exists.
  std::optional<std::string> File(const std::string& path) const;
  // Accept connections but never send the greeting.
  void SetSilent(bool silent) { m_silent = silent; }

  // Every command line received so far, without "\r\n".
  std::vector<std::string> Commands() const;
  int Connections() const;

 private:
  void Run();
  void Serve(int control);
  std::string Resolve(const std::string& current, const std::string& name) const;

  std::string m_user;
  std::string m_password;
  std::uint16_t m_port = 0;
  Fd m_listen;
  Waker m_waker;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_silent{false};
  mutable std::mutex m_lock;
  std::set<std::string> m_folders;
  std::map<std::string, std::string> m_files;
  std::vector<std::string> m_commands;
  int m_connections = 0;
  std::thread m_thread;
};

}  // namespace platform::http::testing
