// The user's mail proxy against the direct path, in one run: a POP3 RETR
// and an SMTP DATA of 1 MB and of 8 MB, straight to a loopback server and
// through the proxy with its checks (the sender and the recipient are
// approved, so every byte passes). Counters: MBps, and share, the proxy's
// ratio to the direct path's of the same size, measured in the same run.
//
// BM_HeldMessage: the memory the proxy takes for each message it holds back
// while the sender is not known yet (a header section that does not end),
// measured as the heap in use over 16 such relays at once; counter KiB per
// held message, beside the hold limit.
//
// Needs root: the proxy listens on ports only a privileged program binds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/service/mail/email_proxy.h"
#include "core/service/mail/pop3_filter.h"
#include "core/service/mail/testing/scripted_mail_peers.h"
#include "platform/tcp/tcp_stream.h"

namespace {

using platform::tcp::TcpListener;
using platform::tcp::TcpStream;

constexpr std::size_t kMiB = 1 << 20;

// A message of about `size` bytes from an approved sender, CR LF lines.
const std::string& Message(std::size_t size) {
  static std::map<std::size_t, std::string> made;
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::string& text = made[size];
  if (text.empty()) {
    text = "From: Friend <friend@x.test>\r\nSubject: big\r\n\r\n";
    const std::string line(76, 'm');
    while (text.size() < size) text += line + "\r\n";
  }
  return text;
}

// A header section that does not end, as long as the hold limit less a
// little: the proxy holds it and waits for more.
const std::string& EndlessHeader() {
  static const std::string header = [] {
    std::string text = "Subject: held\r\n";
    const std::string line = "X-Pad: " + std::string(69, 'h') + "\r\n";
    while (text.size() + line.size() < core::service::mail::kHoldLimit - 4096) text += line;
    return text;
  }();
  return header;
}

// A loopback server that serves each connection on a thread of its own with
// `serve`, after its greeting.
class Server {
 public:
  using Serve = void (*)(TcpStream& peer, Server& self);
  Server(std::string greeting, Serve serve) : m_greeting(std::move(greeting)), m_serve(serve) {
    m_listener.Listen(0, 64);
    m_thread = std::thread([this] {
      for (;;) {
        TcpStream peer = m_listener.Accept();
        if (!peer.Valid()) return;
        // As a mail server answers: each reply at once.
        peer.SetNoDelay();
        std::lock_guard guard(m_lock);
        m_peers.emplace_back([this, p = std::move(peer)]() mutable {
          p.SendAll(m_greeting);
          m_serve(p, *this);
        });
      }
    });
  }
  ~Server() {
    Release();
    m_listener.Shutdown();
    m_thread.join();
    for (std::thread& peer : m_peers) peer.join();
  }
  std::uint16_t Port() const { return m_listener.Port(); }
  // Connections that wait (BM_HeldMessage) go on.
  void Release() {
    std::lock_guard guard(m_lock);
    m_released = true;
    m_wake.notify_all();
  }
  void WaitForRelease() {
    std::unique_lock lock(m_lock);
    m_wake.wait(lock, [this] { return m_released; });
  }
  std::size_t size = 0;  // the message size RETR answers with

 private:
  std::string m_greeting;
  Serve m_serve;
  TcpListener m_listener;
  std::thread m_thread;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_released = false;
  std::vector<std::thread> m_peers;
};

// Reads CR LF lines of `peer` and calls `line` with each (without its end);
// false from `line` ends the connection.
template <typename OnLine>
void Lines(TcpStream& peer, OnLine line) {
  std::string pending;
  char buffer[1 << 16];
  for (;;) {
    const long got = peer.Receive(buffer, sizeof(buffer));
    if (got <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t at = 0;
    for (std::size_t end; (end = pending.find("\r\n", at)) != std::string::npos; at = end + 2) {
      if (!line(std::string_view(pending).substr(at, end - at))) return;
    }
    pending.erase(0, at);
  }
}

void ServePop3(TcpStream& peer, Server& self) {
  Lines(peer, [&](std::string_view line) {
    if (line.starts_with("RETR")) {
      peer.SendAll("+OK\r\n" + Message(self.size) + ".\r\n");
    } else if (line.starts_with("TOP")) {
      // The held message: its header never ends while the bench holds it.
      peer.SendAll("+OK\r\n" + EndlessHeader());
      self.WaitForRelease();
      peer.SendAll("\r\n.\r\n");
    } else if (line == "QUIT") {
      peer.SendAll("+OK bye\r\n");
      return false;
    } else {
      peer.SendAll("+OK\r\n");
    }
    return true;
  });
}

void ServeSmtp(TcpStream& peer, Server&) {
  bool inBody = false;
  Lines(peer, [&](std::string_view line) {
    if (inBody) {
      if (line == ".") {
        inBody = false;
        peer.SendAll("250 2.0.0 Ok: queued\r\n");
      }
    } else if (line == "DATA") {
      inBody = true;
      peer.SendAll("354 End data with <CR><LF>.<CR><LF>\r\n");
    } else if (line == "QUIT") {
      peer.SendAll("221 2.0.0 Bye\r\n");
      return false;
    } else {
      peer.SendAll("250 2.0.0 Ok\r\n");
    }
    return true;
  });
}

struct Setup {
  Server pop3{"+OK ready\r\n", ServePop3};
  Server smtp{"220 mx.test ESMTP\r\n", ServeSmtp};
  core::service::mail::testing::ScriptedMailQuestions questions;
  core::service::mail::CEmailProxy proxy;
  bool listening = false;
  std::map<std::string, double> direct;  // MBps of the direct path, by bench and size
  std::uint64_t nextId = 0;
  Setup() { listening = proxy.InitializeProxy(questions); }
  void Keep(bool pop3Side) {
    auto record = core::service::CreateConnectionRecord(++nextId, L"S-1-22-1-1000", L"127.0.0.1",
                                                        pop3Side ? pop3.Port() : smtp.Port(), L"bench", 1, false,
                                                        nullptr);
    record->SetConnectionRedirect(8, L"127.0.0.1", pop3Side ? proxy.Pop3Port() : proxy.SmtpPort(), "");
    proxy.KeepConnection(record);
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

// Reads until `tail` ends what was read; the bytes read.
std::size_t ReadUntil(TcpStream& stream, std::string_view tail) {
  std::string last;
  std::size_t total = 0;
  char buffer[1 << 16];
  for (;;) {
    const long got = stream.Receive(buffer, sizeof(buffer));
    if (got <= 0) return total;
    total += static_cast<std::size_t>(got);
    last.append(buffer, static_cast<std::size_t>(got));
    if (last.size() > 64) last.erase(0, last.size() - 64);
    if (last.ends_with(tail)) return total;
  }
}

// One RETR; the bytes of the answer.
std::size_t Retrieve(TcpStream& stream) {
  ReadUntil(stream, "\r\n");
  stream.SendAll("USER kid\r\n");
  ReadUntil(stream, "+OK\r\n");
  stream.SendAll("PASS kidpw\r\n");
  ReadUntil(stream, "+OK\r\n");
  stream.SendAll("RETR 1\r\n");
  const std::size_t got = ReadUntil(stream, "\r\n.\r\n");
  stream.SendAll("QUIT\r\n");
  ReadUntil(stream, "\r\n");
  return got;
}

// One message sent with DATA; the bytes of the body.
std::size_t Send(TcpStream& stream, std::size_t size) {
  ReadUntil(stream, "\r\n");
  stream.SendAll("EHLO kid.test\r\nMAIL FROM:<kid@home.test>\r\nRCPT TO:<friend@x.test>\r\nDATA\r\n");
  ReadUntil(stream, "354 End data with <CR><LF>.<CR><LF>\r\n");
  const std::string& body = Message(size);
  stream.SendAll(body + ".\r\n");
  ReadUntil(stream, "queued\r\n");
  stream.SendAll("QUIT\r\n");
  ReadUntil(stream, "\r\n");
  return body.size();
}

void Transfer(benchmark::State& state, bool pop3Side) {
  Setup& s = TheSetup();
  const bool throughProxy = state.range(1) != 0;
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  if (throughProxy && !s.listening) {
    state.SkipWithError("the proxy cannot listen (run as root)");
    return;
  }
  s.pop3.size = size;
  double seconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (throughProxy) s.Keep(pop3Side);
    const std::uint16_t port = throughProxy ? (pop3Side ? s.proxy.Pop3Port() : s.proxy.SmtpPort())
                                            : (pop3Side ? s.pop3.Port() : s.smtp.Port());
    const auto start = std::chrono::steady_clock::now();
    TcpStream stream = TcpStream::Connect("127.0.0.1", port);
    stream.SetNoDelay();
    const std::size_t got = !stream.Valid() ? 0 : pop3Side ? Retrieve(stream) : Send(stream, size);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got < size) {
      state.SkipWithError("short transfer");
      return;
    }
    state.SetIterationTime(took);
    seconds += took;
    bytes += got;
  }
  const double mbps = static_cast<double>(bytes) / seconds / 1e6;
  state.counters["MBps"] = mbps;
  const std::string key = std::string(pop3Side ? "pop3/" : "smtp/") + std::to_string(state.range(0));
  if (!throughProxy) s.direct[key] = mbps;
  if (throughProxy && s.direct[key] > 0) state.counters["share"] = mbps / s.direct[key];
  state.SetLabel(throughProxy ? "through the mail proxy" : "direct");
}

void BM_Pop3Retr(benchmark::State& state) { Transfer(state, true); }
void BM_SmtpData(benchmark::State& state) { Transfer(state, false); }
BENCHMARK(BM_Pop3Retr)->ArgsProduct({{1, 8}, {0, 1}})->ArgNames({"MiB", "proxy"})->Iterations(10)->UseManualTime();
BENCHMARK(BM_SmtpData)->ArgsProduct({{1, 8}, {0, 1}})->ArgNames({"MiB", "proxy"})->Iterations(10)->UseManualTime();

// Heap bytes in use (every arena, mapped blocks included): what the
// process holds, without the memory malloc keeps for reuse or the stacks.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Holds kHeld messages through `proxy` from `server` at once; the heap
// each takes while held.
std::size_t HoldMessages(core::service::mail::CEmailProxy& proxy, Server& server) {
  constexpr int kHeld = 16;
  while (proxy.RelayCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::size_t before = HeapInUse();
  std::vector<TcpStream> clients;
  for (int i = 0; i < kHeld; ++i) {
    auto record = core::service::CreateConnectionRecord(i + 1, L"S-1-22-1-1000", L"127.0.0.1", server.Port(),
                                                        L"bench", 1, false, nullptr);
    record->SetConnectionRedirect(8, L"127.0.0.1", proxy.Pop3Port(), "");
    proxy.KeepConnection(record);
    clients.push_back(TcpStream::Connect("127.0.0.1", proxy.Pop3Port()));
    ReadUntil(clients.back(), "\r\n");
    clients.back().SendAll("TOP 1 0\r\n");
  }
  // Every relay has read the held part (the server waits to be released).
  while (proxy.RelayCount() < kHeld) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t during = HeapInUse();
  server.Release();
  for (TcpStream& client : clients) ReadUntil(client, "\r\n.\r\n");
  return (during > before ? during - before : 0) / kHeld;
}

void BM_HeldMessage(benchmark::State& state) {
  for (auto _ : state) {
    core::service::mail::testing::ScriptedMailQuestions questions;
    core::service::mail::CEmailProxy proxy;
    if (!proxy.InitializeProxy(questions)) {
      state.SkipWithError("the proxy cannot listen (run as root)");
      return;
    }
    if (HeapInUse() == 0) {
      // A sanitizer's allocator: malloc's own counts say nothing.
      state.SkipWithError("the heap in use cannot be read in this build (use a build without sanitizers)");
      return;
    }
    EndlessHeader();
    Server server("+OK ready\r\n", ServePop3);
    const std::size_t perMessage = HoldMessages(proxy, server);
    proxy.ShutdownAllSockets();
    state.counters["KiB_per_held"] = static_cast<double>(perMessage) / 1024.0;
    state.counters["hold_limit_KiB"] = static_cast<double>(core::service::mail::kHoldLimit) / 1024.0;
  }
}
BENCHMARK(BM_HeldMessage)->Iterations(1);

}  // namespace
