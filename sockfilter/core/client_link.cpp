#include "sockfilter/core/client_link.h"

#include "common/protocol/client_protocol.h"
#include "platform/text/codec.h"

namespace sockfilter {

bool ClientLink::OpenLocked() {
  m_reader.DropPartial();
  switch (m_transport.Open()) {
    case LinkTransport::OpenResult::Open:
      return true;
    case LinkTransport::OpenResult::StartFailed:
      m_startFailed = true;
      return false;
    case LinkTransport::OpenResult::NotReached:
      return false;
  }
  return false;
}

bool ClientLink::Reachable() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_startFailed) return false;
  if (m_transport.IsOpen()) return true;
  for (int i = 0; i < kReachAttempts && !m_startFailed; ++i) {
    if (OpenLocked()) return true;
  }
  return false;
}

bool ClientLink::WaitForReply(std::uint32_t id, std::int64_t deadline, std::wstring& reply) {
  for (int i = 0; i < kReceivesPerAttempt; ++i) {
    if (auto found = m_reader.Take(id)) {
      reply = std::move(*found);
      return true;
    }
    if (m_transport.NowMs() >= deadline) break;
    std::string bytes;
    const bool received = m_transport.Receive(bytes);
    m_reader.Feed(bytes);
    if (!received) break;
  }
  if (auto found = m_reader.Take(id)) {
    reply = std::move(*found);
    return true;
  }
  return false;
}

RequestResult ClientLink::MakeRequest(std::wstring_view text, std::wstring& reply) {
  reply.clear();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_startFailed) return RequestResult::SendFailed;
  const std::uint32_t id = m_ids.Next();
  if (text.starts_with(L"PX:monitordata") && text.size() > kMaxMonitorDataChars) return RequestResult::Answered;

  const std::string framed = platform::text::WideToUtf8(common::protocol::BuildClientRequest(id, text));
  const std::int64_t deadline = m_transport.NowMs() + m_questionLimitMs;
  RequestResult result = RequestResult::SendFailed;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!m_transport.IsOpen() && !OpenLocked()) {
      result = RequestResult::SendFailed;
    } else if (!m_transport.Send(framed)) {
      result = RequestResult::SendFailed;
    } else if (WaitForReply(id, deadline, reply)) {
      return RequestResult::Answered;
    } else {
      result = RequestResult::NoReply;
    }
    m_transport.Close();
    if (m_startFailed || m_transport.NowMs() >= deadline) break;
    if (!OpenLocked()) {
      if (m_startFailed) break;
      m_transport.PauseMs(kReopenPauseMs);
    }
  }
  reply.clear();
  return result;
}

}  // namespace sockfilter
