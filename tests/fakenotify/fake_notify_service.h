// A test's handle on the fake notification service (ksfakenotify): starts
// it on the session bus, waits until it owns its name, and reads back the
// notifications it was sent, in order, waiting for each as an event.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

extern char** environ;

namespace testkit {

struct RecordedNotification {
  std::string app;
  std::string summary;
  std::string body;
  std::string desktopEntry;
  std::string icon;
};

class FakeNotificationService {
 public:
  // `program`: the path of ksfakenotify.
  explicit FakeNotificationService(const std::string& program) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    platform::UniqueFd childIn(toChild[0]);
    m_in.Reset(toChild[1]);
    if (pipe2(fromChild, O_CLOEXEC) != 0) return;
    platform::UniqueFd childOut(fromChild[1]);
    m_out.Reset(fromChild[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childIn.Get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut.Get(), STDOUT_FILENO);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv, environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    childIn.Reset();
    childOut.Reset();
    m_ready = m_pid > 0 && ReadLine(kWaitMs) == std::optional<std::string>("ready");
  }
  ~FakeNotificationService() {
    m_in.Reset();  // the service ends on its closed input
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  FakeNotificationService(const FakeNotificationService&) = delete;
  FakeNotificationService& operator=(const FakeNotificationService&) = delete;

  // True once the service owns its bus name.
  bool ready() const { return m_ready; }

  // The next notification the service records, waiting up to `ms`.
  std::optional<RecordedNotification> Next(int ms = kWaitMs) {
    const auto line = ReadLine(ms);
    if (!line) return std::nullopt;
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = 0; i < line->size(); ++i) {
      const char c = (*line)[i];
      if (c == '\t') {
        fields.push_back(field);
        field.clear();
      } else if (c == '\\' && i + 1 < line->size()) {
        const char e = (*line)[++i];
        field.push_back(e == 't' ? '\t' : e == 'n' ? '\n' : e);
      } else {
        field.push_back(c);
      }
    }
    fields.push_back(field);
    if (fields.size() != 6 || fields[0] != "notify") return std::nullopt;
    return RecordedNotification{fields[1], fields[2], fields[3], fields[4], fields[5]};
  }

  // A generous limit for events on a loaded machine.
  static constexpr int kWaitMs = 90000;

 private:
  std::optional<std::string> ReadLine(int ms) {
    for (;;) {
      if (const std::size_t end = m_buffer.find('\n'); end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
      }
      pollfd p{m_out.Get(), POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(m_out.Get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t m_pid = -1;
  platform::UniqueFd m_in;
  platform::UniqueFd m_out;
  bool m_ready = false;
  std::string m_buffer;
};

}  // namespace testkit
