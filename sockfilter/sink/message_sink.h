// What a program's message sink does with each datagram that reaches it
// (platform/sink): it checks the sender (sink_sender_check.h) and the size,
// then answers a ping, drops the outside connections or reloads the user's
// lists. A refused datagram does nothing but add to a count that a log
// line gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/sink/sink_sender_check.h"
#include "platform/sink/sink_socket.h"

namespace sockfilter {

struct SinkActions {
  // The program's path, for the ping's answer.
  std::function<std::string()> programPath;
  // Drops the outside connections (connection_drop.h); how many.
  std::function<int()> dropConnections;
  // Reloads the user's lists; nothing in a program that is not filtered.
  std::function<void()> refreshUserData;
};

class MessageSink {
 public:
  using Judge = std::function<platform::sink::SenderVerdict(const platform::sink::SinkDatagram&)>;
  using Log = std::function<void(const std::string& line)>;

  MessageSink(SinkActions actions, Judge judge, Log log)
      : m_actions(std::move(actions)), m_judge(std::move(judge)), m_log(std::move(log)) {}

  // Acts on one datagram. The text to answer its sender with; empty: none.
  std::string Handle(const platform::sink::SinkDatagram& datagram);

  // Takes datagrams from `socket` until it fails or, checked before each
  // wait, `keepGoing` says the socket is no longer the sink's.
  void Serve(platform::sink::SinkSocket& socket, const std::function<bool()>& keepGoing = {});

  std::uint64_t Refused() const { return m_refused.load(); }

 private:
  void Refuse(const platform::sink::SinkDatagram& datagram, const char* why);

  const SinkActions m_actions;
  const Judge m_judge;
  const Log m_log;
  std::atomic<std::uint64_t> m_refused{0};
};

}  // namespace sockfilter
