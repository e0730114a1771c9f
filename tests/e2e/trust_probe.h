// What a watched user tries against the trust root puts in the user's
// client, for the end-to-end tests of the pipes that take requests only from
// the genuine client: the client program as the install holds it, a library
// of the user's own to preload into it, and one request sent by the user's
// preloaded run of it, by the user's program that exec'd it while a child
// kept the connection, and by the client that the suite started for the
// user (kstrustprobe).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/service/client/client_start.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/user_process.h"
#include "tests/testkit/wait_until.h"

namespace e2e {

// Waits until `file` is not empty; its text.
inline std::string WaitForText(const fs::path& file, std::chrono::milliseconds limit = kStartLimit) {
  std::string text;
  testkit::WaitUntil([&] { return !(text = ReadFile(file)).empty(); }, limit);
  return text;
}

// The client program as the install holds it (root's, in root's folder),
// and a library of the user's own that the user preloads into it.
struct ClientInstall {
  fs::path program;
  fs::path preload;
  fs::path outputs;  // the user may write there

  explicit ClientInstall(const Installation& at, const std::string& folderName = "kinshield-trust") {
    const fs::path folder = at.root / "opt" / folderName;
    fs::create_directories(folder);
    chmod(folder.c_str(), 0755);
    program = folder / "ksd";
    m_made = !fs::exists(program);
    fs::copy_file(KS_TRUSTPROBE_PROGRAM, program, fs::copy_options::overwrite_existing);
    chmod(program.c_str(), 0755);
    outputs = UserWritableFolder();
    preload = outputs / "libmine.so";
    fs::copy_file(KS_PRELOAD_LIBRARY, preload, fs::copy_options::overwrite_existing);
    EXPECT_EQ(chown(preload.c_str(), at.uid, at.uid), 0);
  }
  // The program goes with the test: in the client's install folder, every
  // later test's core would start it for the user.
  ~ClientInstall() {
    std::error_code ignored;
    if (m_made) fs::remove(program, ignored);
  }
  ClientInstall(const ClientInstall&) = delete;
  ClientInstall& operator=(const ClientInstall&) = delete;

  // The user's own run of the client program, with the library preloaded.
  std::vector<std::string> PreloadedEnvironment() const {
    std::vector<std::string> environment = Environment();
    environment.push_back("LD_PRELOAD=" + preload.string());
    // A sanitized build must not refuse a library loaded before its runtime.
    environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return environment;
  }

 private:
  bool m_made = false;
};

// What each sender of a request to `pipe` got back: the user's preloaded
// run of the client, the user's fork-and-exec of it, and the client the
// suite started for the user.
struct Answers {
  std::string preloaded;
  std::string forked;
  std::string started;
};

// Whether the server of the pipe took a request from the process `pid`:
// its log names that process.
using TookRequestFrom = std::function<bool(pid_t pid)>;

// The user's fork-and-exec is tried this many times at most (see below).
inline constexpr int kForkExecTries = 3;

inline Answers SendAsEachSender(const Installation& at, const ClientInstall& install, const std::string& pipe,
                                const std::string& request, const TookRequestFrom& tookRequestFrom) {
  Answers answers;
  // Each sender writes its own answer afresh: an answer left by an earlier
  // call is never read as this one's.
  const fs::path preloaded = install.outputs / "preloaded.out";
  const fs::path forked = install.outputs / "forked.out";
  const fs::path started = install.outputs / "started.out";
  for (const fs::path& answer : {preloaded, forked, started}) fs::remove(answer);

  const RunResult run =
      RunAs(at.uid, {install.program.string(), "send", pipe, request, preloaded.string()}, install.PreloadedEnvironment());
  EXPECT_EQ(run.exitCode, 0);
  answers.preloaded = ReadFile(preloaded);

  // The user's program connects, then execs the client while its child
  // keeps the connection and speaks once the client runs. The server gives
  // a connection half a second from its accept to deliver its request, and
  // on a loaded machine the exec alone may take longer: the server then
  // closes the connection unread. Such an attempt, which the server never
  // took (its log does not name the program), says nothing of the check:
  // the program tries again.
  for (int attempt = 1; attempt <= kForkExecTries; ++attempt) {
    fs::remove(forked);
    Background forker(at.uid,
                      {KS_TRUSTPROBE_PROGRAM, "fork-exec", pipe, request, forked.string(), install.program.string(),
                       "wait", "60"},
                      Environment(), "/dev/null");
    answers.forked = WaitForText(forked, std::chrono::seconds(60));
    if (answers.forked != "!PeerClosed" || tookRequestFrom(forker.pid())) break;
    std::cerr << "fork-exec attempt " << attempt << ": the server closed the connection unread\n";
  }

  std::int32_t pid = 0;
  EXPECT_EQ(core::service::StartClientProgram(at.uid, install.program,
                                              {install.program.string(), "send", pipe, request, started.string()},
                                              Environment(), &pid),
            platform::launch::LaunchResult::Ok);
  answers.started = WaitForText(started, std::chrono::seconds(60));
  return answers;
}

}  // namespace e2e

