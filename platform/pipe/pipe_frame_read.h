// Internal to the pipe library: reading one frame from a non-blocking
// socket, shared by every end that waits for many sockets in one loop (the
// exchange loop, the serving loop, the request reader).
//
// A question or an answer of this suite is a few dozen bytes, so the first
// read offers room for a usual message with its header: one recv takes it
// whole, rather than one for the header and one for the body. Only a longer
// message is read on, straight into the decoder's message.
#pragma once

#include <string>

#include "platform/pipe/pipe_frame.h"

namespace platform::pipe::detail {

enum class FrameRead {
  Whole,   // the decoder is done (Complete or TooLarge)
  More,    // the socket has nothing more for now; wait and read again
  Closed,  // the peer hung up before the frame was whole
  Failed,  // a socket error; `err` has the errno
};

// Room for a usual message and its header in the first read.
inline constexpr std::size_t kFirstReadSize = 4096;

// Reads what `fd` has towards the frame in `decoder`, never waiting. Bytes
// past the end of the frame in a read belong to the peer's next message when
// it sends several one after another (pipelined requests on a kept
// connection): with `readAhead` they are kept there, and taken first on the
// next call, before the socket is read; without it they are dropped.
// With `maybeMore`, each read says whether the socket may hold more than it
// took (the read filled all the room it was given): a reader that watches
// only for new bytes must then look again itself. A read that comes up
// short or finds nothing clears it.
FrameRead ReadFrame(int fd, FrameDecoder& decoder, int& err, std::string* readAhead = nullptr,
                    bool* maybeMore = nullptr);

}  // namespace platform::pipe::detail
