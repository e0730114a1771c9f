// Who may have the update service run a package: it runs it as root, so the
// request is taken only from root, or from the installed client program
// (the process's executable is the client program of the install folder)
// as the core started it for a user who is logged on: the user's genuine
// client (platform/pipe/pipe_peer_check.h: not the program run by the user,
// nor with a library of the user's in it, nor speaking through a socket
// another process holds too), while its user is logged on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/pipe/pipe_connection.h"
#include "platform/process/genuine_process.h"

namespace updater {

enum class UpdateCaller {
  Root,
  InstalledClient,
  NoPeer,          // the sender's credentials are not known
  NotTheClient,    // another program, or no client installed
  NotGenuine,      // the client program, but not the genuine client of its user
  NoLogonSession,  // the client, but its user is not logged on
};

const wchar_t* UpdateCallerName(UpdateCaller caller);
inline bool MayRunUpdates(UpdateCaller caller) {
  return caller == UpdateCaller::Root || caller == UpdateCaller::InstalledClient;
}

// The installed client program: the install folder (HKLM
// "Software\Brackwater\Settings" "Dir") joined with the client's file name.
// Empty when no folder is recorded.
std::filesystem::path InstalledClientProgram();

// Judges the sender `peer` (its kernel-checked credentials, its connection
// still open) against the client program `client` (InstalledClientProgram
// in the service). `why` (may be null) gets the genuine check's verdict on
// NotGenuine.
UpdateCaller JudgeUpdateCaller(const platform::pipe::PeerCredentials& peer, const std::filesystem::path& client,
                               platform::process::GenuineVerdict* why = nullptr);

}  // namespace updater
