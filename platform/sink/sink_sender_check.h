// Who may act on a program through its sink: what the program itself can
// learn of the process that sent a datagram. The kernel names the sender
// (its pid and uid, SCM_CREDENTIALS; only root can name another). Root's
// broadcasts are taken as they are. A process of another user never acts.
// A process of the program's own user acts only when it runs the user's
// client program, with every uid the user's: when its program can be looked
// at (/proc/<pid>/exe), it must be the installed client's very file
// (process/program_file.h), never merely its path; when it cannot, the
// process has made itself non-dumpable, as the genuine client does, and it
// must be the client that root recorded starting for the user (its pid and
// start time, process/client_record.h). Without such a record (no core
// starts the user's client) a program of the user cannot see more of a
// non-dumpable process, and takes one for the client.
#pragma once

#include <cstdint>
#include <filesystem>

namespace platform::sink {

enum class SenderVerdict {
  kAccepted,
  kNoCredentials,  // the kernel did not name the sender
  kOtherUser,      // another user, or a process whose uids are not all the user's
  kNotClient,      // a process of the user that does not run the client program
  kGone,           // the sender ended before it could be looked at
};

const char* SenderVerdictName(SenderVerdict verdict);

// `ownUid`: the receiving program's user. `clientProgram`: the installed
// client program (empty: none installed, so no process of the user is one).
SenderVerdict JudgeSender(bool credentialsKnown, std::uint32_t pid, std::uint32_t uid, std::uint32_t ownUid,
                          const std::filesystem::path& clientProgram);

}  // namespace platform::sink
