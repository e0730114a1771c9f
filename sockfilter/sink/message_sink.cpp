#include "sockfilter/sink/message_sink.h"

#include "platform/sink/sink_message.h"

namespace sockfilter {

namespace sink = platform::sink;

void MessageSink::Refuse(const sink::SinkDatagram& datagram, const char* why) {
  const std::uint64_t count = ++m_refused;
  if (m_log) {
    m_log("message sink: refused a datagram of " + std::to_string(datagram.size) + " bytes from pid " +
          std::to_string(datagram.pid) + ", uid " + std::to_string(datagram.uid) + " (" + why + "); " +
          std::to_string(count) + " refused so far");
  }
}

std::string MessageSink::Handle(const sink::SinkDatagram& datagram) {
  const sink::SenderVerdict verdict = m_judge(datagram);
  if (verdict != sink::SenderVerdict::kAccepted) {
    Refuse(datagram, sink::SenderVerdictName(verdict));
    return {};
  }
  if (!datagram.message) {
    Refuse(datagram, "wrong size");
    return {};
  }
  switch (*datagram.message) {
    case sink::kSinkPing:
      return std::string(sink::kPingAnswerPrefix) + (m_actions.programPath ? m_actions.programPath() : std::string());
    case sink::kSinkDropConnections:
      if (m_actions.dropConnections) m_actions.dropConnections();
      return {};
    case sink::kSinkRefreshUserData:
      if (m_actions.refreshUserData) m_actions.refreshUserData();
      return {};
    default:
      // Other numbers mean nothing to a sink.
      return {};
  }
}

void MessageSink::Serve(sink::SinkSocket& socket, const std::function<bool()>& keepGoing) {
  sink::SinkDatagram datagram;
  while ((!keepGoing || keepGoing()) && socket.Receive(datagram)) {
    const std::string answer = Handle(datagram);
    if (!answer.empty()) socket.Answer(datagram, answer);
  }
}

}  // namespace sockfilter
