// The outcome of starting a program for a user, one value per cause, so that
// logs can tell a refused program from a missing desktop or a failed start.
#pragma once

namespace platform::launch {

enum class LaunchResult {
  Ok,                   // the program runs (its exec succeeded)
  Throttled,            // the user's program was started moments ago
  UntrustedExecutable,  // not a program that only root can change (executable_trust.h)
  NoSuchUser,           // the uid has no account
  NoDesktop,            // the user's desktop process is gone or belongs to someone else
  NotPermitted,         // this process may not act as that user (not root)
  SpawnFailed,          // the system refused to make the process
  PrivilegeDropFailed,  // the new process could not become the user; it ended before exec
  ExecFailed,           // the program could not be executed
};

// A short English name for logs ("Throttled").
const char* LaunchResultName(LaunchResult result);

}  // namespace platform::launch
