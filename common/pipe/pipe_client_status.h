// The outcome of one request of the suite's pipe client, as the client's
// callers and the listener-pipe client see it. The numbers travel between
// modules and into logs, so they are fixed.
#pragma once

#include <cstdint>
#include <string_view>

enum PipeClientStatus : std::int32_t {
  PipeClientStatus_Success = 0,         // a non-empty reply was read
  PipeClientStatus_NoClientStart = 1,   // the listener-pipe client: no client program answers
  PipeClientStatus_NoSend = 2,          // the pipe could not be reached or written
  PipeClientStatus_NoReceive = 3,       // the reply could not be read, or was empty
  PipeClientStatus_Pending = 4,         // the worker is running the request
  PipeClientStatus_NoProcessed = 5,     // not taken by the worker (yet); a waiter that gave up
  PipeClientStatus_InvalidRequest = 6,  // the request text was empty
};

// The status's name as logs write it ("NoProcessed"); empty for a value
// outside the list.
std::wstring_view PipeClientStatusText(PipeClientStatus status);
