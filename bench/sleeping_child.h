// A forked child that sleeps until it is killed: a live process of the
// benchmark's own for the process benchmarks to look at.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

struct SleepingChild {
  SleepingChild() {
    pid = fork();
    if (pid == 0) {
      pause();
      _exit(0);
    }
  }
  ~SleepingChild() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;
  pid_t pid = -1;
};

}  // namespace bench
