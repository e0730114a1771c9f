#include "sockfilter/core/client_link.h"

#include "common/protocol/client_protocol.h"
#include "platform/text/codec.h"

namespace sockfilter {

bool ClientLink::OpenLocked() {
  m_reader.DropPartial();
  return m_transport.Open() == LinkTransport::OpenResult::Open;
}

bool ClientLink::Reachable() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_transport.IsOpen()) return true;
  for (int i = 0; i < kReachAttempts; ++i) {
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
  const std::uint32_t id = m_ids.Next();
  if (text.starts_with(L"PX:monitordata") && text.size() > kMaxMonitorDataChars) return RequestResult::Answered;

  const std::string framed = platform::text::WideToUtf8(common::protocol::BuildClientRequest(id, text));
  const std::int64_t deadline = m_transport.NowMs() + m_questionLimitMs;
  RequestResult result = RequestResult::SendFailed;
  int failedOpens = 0;
  for (int attempt = 0; attempt < kAttempts && m_transport.NowMs() < deadline; ++attempt) {
    if (!m_transport.IsOpen() && !OpenLocked()) {
      // Nobody to ask (or not the member's client): tried once more at once
      // for a client that was just starting again, never waited for.
      result = RequestResult::SendFailed;
      if (++failedOpens >= kOpenTries) break;
      continue;
    }
    if (!m_transport.Send(framed)) {
      result = RequestResult::SendFailed;
    } else if (WaitForReply(id, deadline, reply)) {
      return RequestResult::Answered;
    } else {
      result = RequestResult::NoReply;
    }
    m_transport.Close();
  }
  reply.clear();
  return result;
}

}  // namespace sockfilter
