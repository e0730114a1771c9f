// The codes the core keeps about a user's client program: its state as the
// client reports it, whether the user logs in by hand, and the outcome of a
// question to the client. The numbers are the client's and the logs', so
// they are fixed.
#pragma once

#include <cstdint>

namespace core::service {

// The client program's state. The client may report other numbers; the core
// keeps whatever number it got.
enum ClientState : std::int32_t {
  ClientState_LoggedOut = 65537,
  ClientState_LoginWindow = 65539,
  ClientState_LoggedIn = 65540,
  ClientState_Disabled = 65541,
  ClientState_Unknown = 65543,  // the core has to ask the client
};

// The client's answer to "PX:queryautologin", kept until the client state
// changes.
enum AutoLoginState : std::int32_t {
  AutoLogin_NotAsked = 65536,
  AutoLogin_Manual = 65537,
  AutoLogin_Automatic = 65538,
};

// The outcome of a question to the client (CClientInterface::QueryClient).
enum ClientAnswerResult : std::int32_t {
  ClientAnswer_Answered = 0,
  ClientAnswer_NotReached = 1,  // the client program is not running and could not be started, or the pipe is unreachable
  ClientAnswer_NoAnswer = 2,    // no answer came
  ClientAnswer_NoStatus = 6,    // no try produced a usable status
};

// Which of the suite's client programs is installed (CClientInterface::GetClientKind).
enum ClientKind : int {
  ClientKind_Lookward = 0,
  ClientKind_Ksd = 1,
  ClientKind_Zelvimax = 2,
  ClientKind_Wagerlock = 3,
  ClientKind_None = 6,
};

}  // namespace core::service
