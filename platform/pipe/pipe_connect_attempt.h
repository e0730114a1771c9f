// Internal to the pipe library: one non-blocking connect to a pipe's socket,
// shared by the waiting connect (pipe_client.cpp) and the exchange loop.
#pragma once

#include <string>

namespace platform::pipe::detail {

enum class Attempt { Connected, NotThere, Busy, Denied, TooLong, Failed };

// One try to connect a non-blocking stream socket to `path`. On Connected
// `fdOut` is the open socket (close-on-exec, non-blocking); `err` holds the
// errno of a failure.
Attempt TryConnect(const std::string& path, int& fdOut, int& err);

}  // namespace platform::pipe::detail
