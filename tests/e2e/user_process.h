// Programs run as another user for the end-to-end tests: a command whose
// output is kept, a long-running helper such as the fake client, and a
// keep-alive HTTP client that pauses between two requests.
//
// Each child takes the uid (and gid) with raw system calls between fork and
// exec, since the test process has threads; everything the child needs is
// prepared before the fork.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "tests/testkit/wait_until.h"

namespace e2e {

struct RunResult {
  int exitCode = -1;  // -1: killed or never ran
  std::string output;  // standard output
};

// Runs `argv` as `uid` (group `uid`, and the supplementary `groups`) with
// `environment` ("NAME=value"), waits up to `limit` (then kills it) and
// returns its exit code and output. Standard error goes to the test's own.
RunResult RunAs(std::uint32_t uid, const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                std::chrono::milliseconds limit = testkit::kWaitLimit,
                const std::vector<std::uint32_t>& groups = {});

// A program started as `uid` that runs until Stop (SIGTERM, then SIGKILL),
// its standard output going to `outputFile` and its standard error to
// `errorFile` (the test's own when empty).
class Background {
 public:
  // Returns once the program has started as `uid` (or could not start).
  Background(std::uint32_t uid, const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::string& outputFile, const std::string& errorFile = "");
  ~Background();  // Stop()
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return m_pid; }
  bool running();
  // SIGTERM, up to `limit` for the end, then SIGKILL. The exit code, or -1
  // when it had to be killed or had ended already. The limit is systemd's
  // for a stop: a sanitized service on a loaded machine can take many
  // seconds to stop and exit (its leak check runs at exit), and a program
  // that ends at once is not waited for longer.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(90));
  // Waits up to `limit` for the program to end by itself (SIGKILL after
  // that). Its exit code; -1 when it had to be killed or died of a signal.
  int WaitForExit(std::chrono::milliseconds limit);

 private:
  pid_t m_pid = -1;
  int m_status = -1;
};

// An HTTP client as `uid` on one connection to the origin's address
// (platform/netfilter/testing/netns_testing.h) at `port`: it sends
// the first request and reads its answer, then waits for Continue before it
// sends the second request on the same connection.
class PausingHttpClient {
 public:
  struct Outcome {
    std::string first;   // the first answer as read
    std::string second;  // what came back for the second request
    int secondError = 0;  // errno of the failed send or receive; 0: none
    bool finished = false;
  };

  PausingHttpClient(std::uint32_t uid, std::uint16_t port, const std::string& firstRequest,
                    const std::string& secondRequest);
  ~PausingHttpClient();

  // Waits (bounded) until the first answer has come; its text.
  std::string WaitForFirstAnswer();
  // Lets the second request go and collects the outcome.
  Outcome Continue();

 private:
  pid_t m_pid = -1;
  platform::UniqueFd m_report;  // child -> test
  platform::UniqueFd m_go;      // test -> child
  std::string m_first;
};

}  // namespace e2e
