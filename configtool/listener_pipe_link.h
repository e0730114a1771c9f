// The configuration tool's link to the client over the client's listener
// pipe, the road outside provider mode: "BKWCore_Listener-" and the SID of
// the console session's user. The pipe's socket lies in root's folder for
// that user and is the user's alone, so it reaches only a client the core
// started for the user; a client of another user (the console's user is
// someone else) is never asked, and the connecting side refuses a listener
// that is neither root's nor this user's. The client answers the tool's
// requests only when the tool is the installed program (the listener
// server's check). The answer is not looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace configtool {

// The listener pipe of the user of the console session; nullopt when no
// session has the console.
std::optional<std::wstring> ConsoleListenerPipe();
// The listener pipe of `uid`.
std::wstring ListenerPipeOf(std::uint32_t uid);

// Sends the request body, framed with request id 1, and waits for the
// answer (up to the pipes' usual limits). False when it was not answered.
bool QueryClientOverPipe(const std::wstring& pipe, const std::wstring& body);

}  // namespace configtool
