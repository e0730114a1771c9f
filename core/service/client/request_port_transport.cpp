#include "core/service/client/request_port_transport.h"

#include <chrono>
#include <optional>
#include <string>

#include "common/protocol/client_protocol.h"
#include "core/service/debuglog/core_debug_log.h"
#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/socket_owner.h"
#include "platform/process/client_record.h"
#include "platform/process/genuine_process.h"
#include "platform/process/process_identity.h"
#include "platform/tcp/tcp_stream.h"
#include "platform/text/codec.h"

namespace core::service {
namespace {

// Answers are short; one that never ends is not read without bound.
constexpr std::size_t kAnswerLimit = 64 * 1024;

// The socket at the other end of `stream` (the listening program's
// accepted one): the uid of the program that listens, and once that
// program has accepted it, its inode.
std::optional<platform::netfilter::SocketOwner> ListenerSocket(const platform::tcp::TcpStream& stream) {
  namespace nf = platform::netfilter;
  const auto local = nf::LocalEndpointOf(stream.Handle());
  const auto peer = nf::PeerEndpointOf(stream.Handle());
  if (!local || !peer) return std::nullopt;
  return nf::LookupSocketBySockDiag(*peer, *local);
}

void LogRefused(std::uint32_t uid, std::wstring_view why) {
  CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(
      L"CRequestPortTransport::Ask() - listener refused",
      L"uid " + std::to_wstring(uid) + L": " + std::wstring(why));
}

// Why the listener at the other end of `stream` may not answer for `uid`;
// null when it may: root's, or her genuine client (genuine_process.h), the
// very process the core started for her and the only holder of the socket.
const char* RequestPortListenerVerdict(const platform::tcp::TcpStream& stream, std::uint32_t uid) {
  const std::optional<platform::netfilter::SocketOwner> socket = ListenerSocket(stream);
  if (!socket) return "its socket cannot be found";
  if (socket->uid == 0) return nullptr;
  if (socket->uid != uid) return "another user's";
  // Its socket has an inode once accepted, which an answer shows it was.
  if (socket->inode == 0) return "its socket is held by no program";
  const std::optional<platform::process::ClientRecord> record = platform::process::ReadClientRecord(uid);
  if (!record) return platform::process::GenuineVerdictName(platform::process::GenuineVerdict::kNotStartedBySuite);
  const std::optional<platform::process::ProcessHandle> client = platform::process::ProcessHandle::Open(record->pid);
  if (!client) return platform::process::GenuineVerdictName(platform::process::GenuineVerdict::kGone);
  const platform::process::GenuineVerdict verdict =
      platform::process::CheckGenuineClient(*client, uid, socket->inode);
  return verdict == platform::process::GenuineVerdict::kGenuine ? nullptr
                                                                 : platform::process::GenuineVerdictName(verdict);
}

}  // namespace

ClientAnswerResult CRequestPortTransport::Answer(std::wstring_view request, std::wstring& answer) {
  const std::uint16_t port = m_options.port ? m_options.port() : 0;
  if (port == 0) return ClientAnswer_NotReached;
  platform::tcp::TcpStream stream = platform::tcp::TcpStream::Connect("127.0.0.1", port, nullptr, m_options.timeoutMs);
  if (!stream.Valid()) return ClientAnswer_NotReached;
  // Another user's listener never gets the question (the socket's user is
  // known before the listener accepts it).
  const std::optional<platform::netfilter::SocketOwner> listener = ListenerSocket(stream);
  if (!listener || (listener->uid != m_options.uid && listener->uid != 0)) {
    LogRefused(m_options.uid, listener ? L"another user's listener" : L"its socket cannot be found");
    return ClientAnswer_NotReached;
  }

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
  // The program that answered has accepted the connection: only now can it
  // be told by the socket it holds. A listener of the user's that is not
  // her genuine client reached nobody.
  if (const char* refused = RequestPortListenerVerdict(stream, m_options.uid)) {
    LogRefused(m_options.uid, platform::text::Utf8ToWide(refused));
    return ClientAnswer_NotReached;
  }
  answer = std::move(text);
  return ClientAnswer_Answered;
}

}  // namespace core::service
