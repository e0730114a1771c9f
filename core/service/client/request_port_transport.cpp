#include "core/service/client/request_port_transport.h"

#include <chrono>

#include "common/protocol/client_protocol.h"
#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/socket_owner.h"
#include "platform/tcp/tcp_stream.h"
#include "platform/text/codec.h"

namespace core::service {
namespace {

// Answers are short; one that never ends is not read without bound.
constexpr std::size_t kAnswerLimit = 64 * 1024;

// The uid of the socket at the other end of `stream`: the listening
// program's accepted socket, made by that program's user.
std::optional<std::uint32_t> ListenerUid(const platform::tcp::TcpStream& stream) {
  namespace nf = platform::netfilter;
  const auto local = nf::LocalEndpointOf(stream.Handle());
  const auto peer = nf::PeerEndpointOf(stream.Handle());
  if (!local || !peer) return std::nullopt;
  const auto owner = nf::LookupSocketBySockDiag(*peer, *local);
  if (!owner) return std::nullopt;
  return owner->uid;
}

}  // namespace

ClientAnswerResult CRequestPortTransport::Ask(std::wstring_view request, std::wstring& answer) {
  const std::uint16_t port = m_options.port ? m_options.port() : 0;
  if (port == 0) return ClientAnswer_NotReached;
  platform::tcp::TcpStream stream = platform::tcp::TcpStream::Connect("127.0.0.1", port, nullptr, m_options.timeoutMs);
  if (!stream.Valid()) return ClientAnswer_NotReached;
  const std::optional<std::uint32_t> listener = ListenerUid(stream);
  if (!listener || (*listener != m_options.uid && *listener != 0)) return ClientAnswer_NotReached;

  const std::uint32_t id = m_nextId.fetch_add(1);
  const std::string question = platform::text::WideToUtf8(common::protocol::BuildClientRequest(id, request));
  if (!stream.SendAll(question)) return ClientAnswer_NoAnswer;
  const std::string end = platform::text::WideToUtf8(common::protocol::kMessageEnd);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.timeoutMs);
  std::string received;
  char buffer[4096];
  while (received.find(end) == std::string::npos) {
    if (received.size() > kAnswerLimit || std::chrono::steady_clock::now() >= until) return ClientAnswer_NoAnswer;
    const long got = stream.Receive(buffer, sizeof buffer);
    if (got <= 0) return ClientAnswer_NoAnswer;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  received.resize(received.find(end) + end.size());
  std::wstring text = platform::text::Utf8ToWide(received);
  if (!common::protocol::AnswerMatchesId(text, id)) return ClientAnswer_NoAnswer;
  answer = std::move(text);
  return ClientAnswer_Answered;
}

}  // namespace core::service
