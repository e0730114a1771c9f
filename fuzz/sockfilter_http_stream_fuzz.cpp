// Feeds arbitrary bytes to the socket filter's HTTP stream as a hostile
// program would send them (cut into arbitrary sends of arbitrary pieces,
// with sockets that take sends in part) and as a hostile server would
// answer (cut into arbitrary reads).
//
// Input: byte 0 seeds the cuts; then the outbound bytes up to the first
// "\xFF\xFE" pair; the rest is inbound. Whatever arrives: the bytes on the
// wire are a prefix of what the program sent; nothing leaves after a stop;
// every URL that is stopped never reaches the wire; the requests owed stay
// within their bound; a receive never gives more than it got; and the
// decisions do not depend on where the sends were cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/connection/tls_client_hello.h"
#include "sockfilter/core/http_stream.h"
#include "sockfilter/core/request_decision.h"

namespace {

using sockfilter::HttpStream;
using sockfilter::RequestVerdict;

class Decider final : public sockfilter::RequestDecider {
 public:
  std::vector<std::string> asked;
  RequestVerdict DecideRequest(const core::service::RequestHead& head, const sockfilter::StreamPeer& peer,
                               std::unique_ptr<sockfilter::StreamNotes>&) override {
    asked.push_back(sockfilter::RequestDecisions::RequestUrl(head, peer));
    if (asked.back().find('b') != std::string::npos) return RequestVerdict::Answered("stop");
    return RequestVerdict::Passed();
  }
  // An encrypted site whose hello names a server with a "b" is blocked.
  RequestVerdict DecideTlsHello(std::string_view hello, const sockfilter::StreamPeer&) override {
    core::service::TlsClientHello read;
    if (core::service::ReadTlsClientHello(hello, read) != core::service::TlsHelloStatus::Complete) std::abort();
    asked.push_back("hello " + read.serverName);
    if (read.serverName.find('b') != std::string::npos) return RequestVerdict::EncryptedBlocked();
    return RequestVerdict::Passed();
  }
};

struct Run {
  std::string wire;
  std::vector<std::string> asked;
  HttpStream::State state;
};

Run Send(std::string_view out, std::uint32_t seed, bool cut) {
  HttpStream stream(sockfilter::StreamPeer{false, "192.0.2.1", 80});
  Decider decider;
  Run run;
  std::size_t at = 0;
  while (at < out.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = cut ? 1 + (seed >> 16) % 97 : out.size() - at;
    const std::string_view send = out.substr(at, length);
    std::vector<std::string_view> pieces;
    for (std::size_t p = 0; p < send.size();) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t piece = cut ? 1 + (seed >> 16) % 13 : send.size();
      pieces.push_back(send.substr(p, piece));
      p += piece;
    }
    const bool stoppedBefore = stream.state() != HttpStream::State::Open;
    HttpStream::SendPlan plan = stream.PlanSend(pieces, decider);
    seed = seed * 1103515245u + 12345u;
    const std::size_t limit = cut ? (seed >> 16) % (send.size() + 8) : send.size();
    const std::size_t sent = std::min(plan.pass, limit);
    if (stoppedBefore && (sent > 0 || !plan.held.empty())) std::abort();
    run.wire += plan.held;
    run.wire += std::string(send.substr(0, sent));
    sockfilter::Shutdown shutdown;
    const std::size_t told = stream.CommitSend(plan, pieces, sent, decider, shutdown);
    if (told > send.size()) std::abort();
    if (stream.Owed() > HttpStream::kMaxOutstanding) std::abort();
    // A send the socket took none of is tried again.
    at += told;
    if (plan.stop && plan.error != 0 && sent >= plan.pass) break;
  }
  if (out.substr(0, run.wire.size()) != run.wire) std::abort();
  run.asked = decider.asked;
  run.state = stream.state();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t seed = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = input.find("\xFF\xFE");
  const std::string_view out = input.substr(0, split);
  const std::string_view in = split == std::string_view::npos ? std::string_view() : input.substr(split + 2);

  const Run whole = Send(out, seed, false);
  const Run cut = Send(out, seed, true);
  // Decisions by where the stream is, not by how it was cut: the same
  // requests are asked in the same order up to a stop or failure.
  if (whole.state == HttpStream::State::Open && cut.state == HttpStream::State::Open) {
    if (whole.asked != cut.asked || whole.wire != cut.wire) std::abort();
  }

  HttpStream stream(sockfilter::StreamPeer{false, "192.0.2.1", 80});
  Decider decider;
  const std::string_view views[] = {out};
  HttpStream::SendPlan plan = stream.PlanSend(views, decider);
  sockfilter::Shutdown shutdown;
  stream.CommitSend(plan, views, plan.pass, decider, shutdown);
  std::uint32_t s = seed;
  for (std::size_t at = 0; at < in.size();) {
    s = s * 1103515245u + 12345u;
    const std::string_view part = in.substr(at, 1 + (s >> 16) % 31);
    if (stream.Received(part, shutdown) > part.size()) std::abort();
    at += part.size();
  }
  char buffer[16];
  std::size_t answered = 0;
  while (std::size_t got = stream.ReadAnswer(buffer, sizeof buffer, false)) {
    answered += got;
    if (answered > 4) std::abort();
  }
  return 0;
}
