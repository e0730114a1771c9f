// ChildProcess: this test program started again as a child that runs one
// scripted role, with a line-based conversation over its standard input and
// output. The child learns its role from the environment variable the test
// names; the test program's own start-up code checks that variable before
// main and runs the role instead of the tests.
//
//   [[maybe_unused]] const int kChildRun = [] {
//     if (const char* role = std::getenv(kChildVariable)) _exit(RunChild(role));
//     return 0;
//   }();
//   ChildProcess child(kChildVariable, "hold");
//   EXPECT_EQ(child.ReadLine(), "holding");
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/fd_pair.h"
#include "platform/base/unique_fd.h"

extern char** environ;

namespace testkit {

class ChildProcess {
 public:
  ChildProcess(const char* variable, const std::string& role) {
    platform::UniqueFd childIn;
    platform::UniqueFd childOut;
    if (!platform::OpenPipe(childIn, m_in, O_CLOEXEC)) return;
    if (!platform::OpenPipe(m_out, childOut, O_CLOEXEC)) {
      m_in.Reset();
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childIn.Get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut.Get(), STDOUT_FILENO);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(variable) + "=" + role);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    if (posix_spawn(&m_pid, exe, &actions, nullptr, argv, envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    m_in.Reset();
    m_out.Reset();
    Kill();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  // The next line the child prints, without its newline; "" at its end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(m_out.Get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void SendLine() { ASSERT_EQ(write(m_in.Get(), "\n", 1), 1); }
  // Ends the child's input, or kills it, and returns its wait status.
  int Finish(bool killIt = false) {
    if (m_pid <= 0) return -1;
    if (killIt) kill(m_pid, SIGKILL);
    m_in.Reset();
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return status;
  }
  void Kill() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  platform::UniqueFd m_in;   // the child's standard input, our end
  platform::UniqueFd m_out;  // the child's standard output, our end
};

}  // namespace testkit
