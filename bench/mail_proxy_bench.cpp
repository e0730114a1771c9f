// A large POP3 retrieval: straight from a loopback POP3 server, and through
// the user's mail proxy with the sender check (the message's sender is
// approved, so every byte passes). Counters: MBps, and share, the proxy's
// ratio to the direct path's, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/service/mail/email_proxy.h"
#include "core/service/mail/testing/scripted_mail_peers.h"
#include "platform/tcp/tcp_stream.h"

namespace {

using platform::tcp::TcpListener;
using platform::tcp::TcpStream;

constexpr std::size_t kLines = 100000;  // about 8 MB

const std::string& Message() {
  static const std::string message = [] {
    std::string text = "From: Friend <friend@x.test>\r\nSubject: big\r\n\r\n";
    const std::string line(76, 'm');
    for (std::size_t i = 0; i < kLines; ++i) text += line + "\r\n";
    return text;
  }();
  return message;
}

// Answers USER, RETR and QUIT of one connection at a time.
class Pop3Server {
 public:
  Pop3Server() {
    m_listener.Listen(0, 16);
    m_thread = std::thread([this] {
      for (;;) {
        TcpStream peer = m_listener.Accept();
        if (!peer.Valid()) return;
        peer.SendAll("+OK ready\r\n");
        std::string pending;
        char buffer[4096];
        bool open = true;
        while (open) {
          const long got = peer.Receive(buffer, sizeof(buffer));
          if (got <= 0) break;
          pending.append(buffer, static_cast<std::size_t>(got));
          for (std::size_t end; open && (end = pending.find("\r\n")) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 2);
            if (line.rfind("RETR", 0) == 0) {
              peer.SendAll("+OK\r\n" + Message() + ".\r\n");
            } else if (line == "QUIT") {
              peer.SendAll("+OK bye\r\n");
              open = false;
            } else {
              peer.SendAll("+OK\r\n");
            }
          }
        }
      }
    });
  }
  ~Pop3Server() {
    m_listener.Shutdown();
    m_thread.join();
  }
  std::uint16_t Port() const { return m_listener.Port(); }

 private:
  TcpListener m_listener;
  std::thread m_thread;
};

struct Setup {
  Pop3Server server;
  core::service::mail::testing::ScriptedMailQuestions questions;
  core::service::mail::CEmailProxy proxy;
  bool listening = false;
  double direct = 0;
  std::uint64_t nextId = 0;
  Setup() { listening = proxy.InitializeProxy(questions); }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

// Reads until the end of the RETR answer; the bytes read.
std::size_t Retrieve(TcpStream& stream) {
  std::string tail;
  std::size_t total = 0;
  char buffer[1 << 16];
  stream.SendAll("USER kid\r\nRETR 1\r\n");
  for (;;) {
    const long got = stream.Receive(buffer, sizeof(buffer));
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
    tail.append(buffer, static_cast<std::size_t>(got));
    if (tail.size() > 8) tail.erase(0, tail.size() - 8);
    if (tail.ends_with("\r\n.\r\n")) break;
  }
  stream.SendAll("QUIT\r\n");
  return total;
}

void BM_Retrieve(benchmark::State& state) {
  Setup& s = TheSetup();
  const bool throughProxy = state.range(0) != 0;
  if (throughProxy && !s.listening) {
    state.SkipWithError("the proxy cannot listen");
    return;
  }
  double seconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (throughProxy) {
      auto record = core::service::CreateConnectionRecord(++s.nextId, L"S-1-22-1-1000", L"127.0.0.1",
                                                          s.server.Port(), L"bench", 1, false, nullptr);
      record->SetConnectionRedirect(8, L"127.0.0.1", s.proxy.Pop3Port(), "");
      s.proxy.KeepConnection(record);
    }
    const auto start = std::chrono::steady_clock::now();
    TcpStream stream = TcpStream::Connect("127.0.0.1", throughProxy ? s.proxy.Pop3Port() : s.server.Port());
    const std::size_t got = stream.Valid() ? Retrieve(stream) : 0;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got < Message().size()) {
      state.SkipWithError("short retrieval");
      return;
    }
    state.SetIterationTime(took);
    seconds += took;
    bytes += got;
  }
  // Its relays end here, before the process's exit takes what they use.
  if (throughProxy) s.proxy.ShutdownAllSockets();
  const double mbps = static_cast<double>(bytes) / seconds / 1e6;
  state.counters["MBps"] = mbps;
  if (!throughProxy) s.direct = mbps;
  if (throughProxy && s.direct > 0) state.counters["share"] = mbps / s.direct;
  state.SetLabel(throughProxy ? "through the mail proxy" : "direct");
}
BENCHMARK(BM_Retrieve)->Arg(0)->Arg(1)->ArgName("proxy")->Iterations(10)->UseManualTime();

}  // namespace
