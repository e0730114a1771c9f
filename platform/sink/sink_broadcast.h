// The sending end of the channel (sink_folder.h, sink_message.h): the
// user's client sends one broadcast to every sink of its own user. Nothing
// waits for a busy or stuck program: a sink whose queue is full misses the
// broadcast; a sink whose program has ended is removed from the folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sink/sink_folder.h"

namespace platform::sink {

struct SinkAnswer {
  std::uint32_t pid = 0;  // the answering program, as the kernel names it
  std::string text;
};

struct BroadcastOutcome {
  SinkFolderResult folder = SinkFolderResult::kOk;
  int reached = 0;  // sinks the datagram was handed to
  int stale = 0;    // names of ended programs, removed
  int missed = 0;   // sinks that could not take it (full, or failed)
  // Answers that came back within the wait, from the caller's own user or
  // root; others are dropped.
  std::vector<SinkAnswer> answers;
};

// Sends `message` to every sink of the calling user (`uid`: the caller's
// effective uid), then collects answers for up to `answerWait`, or until
// every reached sink answered. With no wait, nothing is read back.
BroadcastOutcome BroadcastToSinks(std::uint32_t uid, std::uint32_t message,
                                  std::chrono::milliseconds answerWait = std::chrono::milliseconds(0));

}  // namespace platform::sink
