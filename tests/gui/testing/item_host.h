// A test's handle on the tests' own StatusNotifierItem host (kssnihost):
// started as the session bus's watcher of items, it says when it owns its
// name and when an item registers or goes; the host's one-shot questions
// (the newest item's properties, its menu, a click on a menu item) run as
// separate calls of the same program. A program whose tray lives on the
// test's own loop asks them beside the loop (guitest::WhileLooping).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/base/unique_fd.h"

extern char** environ;

namespace guitest {

class ItemHost {
 public:
  // `program`: the path of kssnihost.
  explicit ItemHost(std::string program) : m_program(std::move(program)) {}
  ~ItemHost() { Stop(); }
  ItemHost(const ItemHost&) = delete;
  ItemHost& operator=(const ItemHost&) = delete;

  // Starts the watcher; true once it owns its name.
  bool Start() {
    int fromChild[2];
    if (pipe2(fromChild, O_CLOEXEC) != 0) return false;
    platform::UniqueFd childOut(fromChild[1]);
    m_out.Reset(fromChild[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childOut.Get(), STDOUT_FILENO);
    std::string mode = "watch";
    char* argv[] = {m_program.data(), mode.data(), nullptr};
    if (posix_spawn(&m_pid, m_program.c_str(), &actions, nullptr, argv, environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    childOut.Reset();
    return m_pid > 0 && NextLine(kWaitMs) == std::optional<std::string>("ready");
  }

  // Ends the watcher (items then lose their host).
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    m_out.Reset();
  }

  // Waits for the watcher's next line that begins with `prefix`; its rest.
  std::optional<std::string> WaitFor(const std::string& prefix, int ms = kWaitMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const std::optional<std::string> line = NextLine(static_cast<int>(left.count()));
      if (!line) return std::nullopt;
      if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    }
  }

  // The command line of one of the host's questions ("props", "menu",
  // "click '<label>'"), for Output.
  std::string Question(const std::string& arguments) const { return "'" + m_program + "' " + arguments; }

  // "Name=value" lines as a map.
  static std::map<std::string, std::string> ParseProps(const std::string& text) {
    std::map<std::string, std::string> props;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (const std::size_t eq = line.find('='); eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
      start = end + 1;
    }
    return props;
  }

  static constexpr int kWaitMs = 90000;

 private:
  std::optional<std::string> NextLine(int ms) {
    for (;;) {
      if (const std::size_t end = m_buffer.find('\n'); end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
      }
      pollfd p{m_out.Get(), POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return std::nullopt;
      char chunk[1024];
      const ssize_t n = read(m_out.Get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::string m_program;
  pid_t m_pid = -1;
  platform::UniqueFd m_out;
  std::string m_buffer;
};

}  // namespace guitest
