// The first steps of a client program of the suite (ksd and the programs
// that stand in for it), taken before anything else in its main: what makes
// it a process that root can trust as the user's genuine client
// (platform/process/genuine_process.h).
//
// - It makes itself non-dumpable, so that its user can neither trace it nor
//   read its memory (the launcher guards it until then, user_spawn.h).
// - It takes what its launcher handed it: the listener socket
//   (platform/pipe/inherited_listener.h) and the member key
//   (platform/crypto/member_key.h).
// - It closes every other socket it inherited: a program that started it
//   some other way (exec'ing it while holding a socket to root) leaves
//   nothing behind that could speak in its name.
#pragma once

namespace platform::launch {

// True when the program is non-dumpable now.
bool BeginClientProcess();

}  // namespace platform::launch
