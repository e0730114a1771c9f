// ksfakeclient: the scripted fake client as a program, for tests that need
// the client in a process of its own (another user, another program's test).
//
//   ksfakeclient [--uid N | --pipe NAME] [--exact BODY=>REPLY]...
//                [--prefix TEXT=>REPLY]... [--regex PATTERN=>REPLY]...
//                [--default REPLY] [--default-mode answer|raw|empty|close|hang]
//                [--delay MS] [--count N] [--exit-after MS] [--log FILE]
//                [--request-port PORT]
//
// It begins as the suite's client programs do (so that the core may start it
// as a user's client), serves the listener pipe of the uid (default: its
// own; as a user, only on the socket its launcher handed it) and prints
// "listening <pipe>", then one line per question, "question uid=<asker>
// id=<id> body=<body>" (or "malformed <message>"), to standard output and,
// with --log, to the end of FILE. It ends after --count questions, after
// --exit-after milliseconds, or on "*SHUTDOWNNOW*". Exit status: 0, 1 for a
// bad command line, 2 when the pipe cannot be served.
//
// With --request-port it also listens on 127.0.0.1:PORT (0: any free port),
// as the client serves its request port in provider mode, prints
// "request-port <port>" before "listening", and answers each question there
// (UTF-8, one connection at a time) with the --default reply, "!", the
// question's id and "~~!".
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "platform/launch/client_process.h"
#include "platform/pipe/pipe_result.h"
#include "platform/tcp/tcp_stream.h"
#include "platform/text/codec.h"
#include "tests/fakeclient/fake_client.h"

namespace {

using testkit::AnswerKind;
using testkit::FakeClient;

std::wstring Wide(const char* text) { return platform::text::Utf8ToWide(text); }

bool SplitRule(const char* text, std::wstring& pattern, std::wstring& reply) {
  const std::wstring rule = Wide(text);
  const std::size_t arrow = rule.find(L"=>");
  if (arrow == std::wstring::npos) return false;
  pattern = rule.substr(0, arrow);
  reply = rule.substr(arrow + 2);
  return true;
}

std::optional<AnswerKind> BehaviorNamed(const std::string& name) {
  if (name == "answer") return AnswerKind::Answer;
  if (name == "raw") return AnswerKind::Raw;
  if (name == "empty") return AnswerKind::Empty;
  if (name == "close") return AnswerKind::NoAnswer;
  if (name == "hang") return AnswerKind::Hang;
  return std::nullopt;
}

// Answers every question on the request port's connections, one connection
// after another, until `stopping` is set and the listener shut down.
void ServeRequestPort(platform::tcp::TcpListener& listener, const std::string& reply,
                      const std::atomic<bool>& stopping) {
  while (!stopping) {
    platform::tcp::TcpStream peer = listener.Accept();
    if (!peer.Valid()) return;
    // A connection its asker keeps open holds up no end of the program.
    peer.SetTimeouts(100, 1000);
    std::string received;
    char buffer[4096];
    while (!stopping) {
      const long got = peer.Receive(buffer, sizeof buffer);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = received.find("~~!")) != std::string::npos;) {
        const std::string id = received.substr(0, received.find('!'));
        received.erase(0, end + 3);
        peer.SendAll(reply + "!" + id + "~~!");
      }
    }
  }
}

int Usage() {
  std::cerr << "usage: ksfakeclient [--uid N | --pipe NAME] [--exact BODY=>REPLY]... [--prefix TEXT=>REPLY]...\n"
               "                    [--regex PATTERN=>REPLY]... [--default REPLY]\n"
               "                    [--default-mode answer|raw|empty|close|hang] [--delay MS] [--count N]\n"
               "                    [--exit-after MS] [--log FILE] [--request-port PORT]\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // As the suite's clients begin, so that the core may start it as a user's
  // client and find it genuine (it serves then the listener it was handed).
  platform::launch::BeginClientProcess();
  std::optional<std::uint32_t> uid;
  std::wstring pipe;
  struct PendingRule {
    char kind;
    std::wstring pattern, reply;
  };
  std::vector<PendingRule> rules;
  std::wstring defaultReply;
  AnswerKind defaultBehavior = AnswerKind::Empty;
  bool defaultGiven = false;
  DWORD delayMs = 0;
  std::size_t count = 0;
  long exitAfterMs = -1;
  std::string logFile;
  std::optional<std::uint16_t> requestPort;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (arg == "--uid") {
      uid = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (arg == "--pipe") {
      pipe = Wide(value);
    } else if (arg == "--exact" || arg == "--prefix" || arg == "--regex") {
      PendingRule rule{arg[2], {}, {}};
      if (!SplitRule(value, rule.pattern, rule.reply)) return Usage();
      rules.push_back(std::move(rule));
    } else if (arg == "--default") {
      defaultReply = Wide(value);
      defaultGiven = true;
    } else if (arg == "--default-mode") {
      const auto behavior = BehaviorNamed(value);
      if (!behavior) return Usage();
      defaultBehavior = *behavior;
    } else if (arg == "--delay") {
      delayMs = static_cast<DWORD>(std::strtoul(value, nullptr, 10));
    } else if (arg == "--count") {
      count = std::strtoul(value, nullptr, 10);
    } else if (arg == "--exit-after") {
      exitAfterMs = std::strtol(value, nullptr, 10);
    } else if (arg == "--log") {
      logFile = value;
    } else if (arg == "--request-port") {
      requestPort = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
    } else {
      return Usage();
    }
  }
  if (defaultGiven && defaultBehavior == AnswerKind::Empty) defaultBehavior = AnswerKind::Answer;

  FakeClient client(pipe.empty() ? FakeClient::PipeNameOf(uid.value_or(static_cast<std::uint32_t>(::geteuid())))
                                 : pipe);
  for (const PendingRule& rule : rules) {
    switch (rule.kind) {
      case 'e': client.AnswerExact(rule.pattern, rule.reply, AnswerKind::Answer, delayMs); break;
      case 'p': client.AnswerPrefix(rule.pattern, rule.reply, AnswerKind::Answer, delayMs); break;
      default:
        try {
          client.AnswerRegex(rule.pattern, rule.reply, AnswerKind::Answer, delayMs);
        } catch (const std::regex_error&) {
          return Usage();
        }
        break;
    }
  }
  client.SetDefault(defaultReply, defaultBehavior, delayMs);

  // The log stays open: opening it for every line would make the log, not
  // the answers, what limits a busy run. The lines of the questions that
  // came together are written in one go before any of them is answered, so
  // that whoever got an answer finds its line already there.
  std::ofstream log;
  if (!logFile.empty()) log.open(logFile, std::ios::app);
  std::mutex outLock;
  std::string pending;  // lines noted and not yet written, under outLock
  auto flush = [&] {
    std::lock_guard guard(outLock);
    if (pending.empty()) return;
    std::cout << pending << std::flush;
    if (log.is_open()) log << pending << std::flush;
    pending.clear();
  };
  auto note = [&](const std::string& line) {
    std::lock_guard guard(outLock);
    pending += line;
    pending += '\n';
  };
  auto emit = [&](const std::string& line) {
    note(line);
    flush();
  };
  client.SetQuestionSink([&](const FakeClient::Question& q) {
    if (!q.wellFormed) {
      note("malformed " + platform::text::WideToUtf8(q.message));
      return;
    }
    note("question uid=" + std::to_string(q.askerUid) + " id=" + platform::text::WideToUtf8(q.id) +
         " body=" + platform::text::WideToUtf8(q.body));
  });
  client.SetBatchSink(flush);

  platform::tcp::TcpListener portListener;
  std::atomic<bool> portStopping{false};
  std::thread portServer;
  if (requestPort) {
    if (portListener.Listen(*requestPort, 16) != 0) {
      std::cerr << "ksfakeclient: cannot listen on the request port\n";
      return 2;
    }
    emit("request-port " + std::to_string(portListener.Port()));
    portServer = std::thread(ServeRequestPort, std::ref(portListener), platform::text::WideToUtf8(defaultReply),
                             std::cref(portStopping));
  }
  const auto stopPort = [&] {
    portStopping = true;
    portListener.Shutdown();
    if (portServer.joinable()) portServer.join();
  };

  const platform::pipe::PipeResult started = client.Start();
  if (started != platform::pipe::PipeResult::Ok) {
    std::cerr << "ksfakeclient: cannot serve the pipe: " << platform::pipe::PipeResultName(started) << "\n";
    stopPort();
    return 2;
  }
  emit("listening " + platform::text::WideToUtf8(client.PipeName()));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(exitAfterMs);
  while (client.IsServing()) {
    if (count > 0 && client.WaitForHandled(count, 50)) break;
    if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (exitAfterMs >= 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  client.Stop();
  stopPort();
  flush();
  return 0;
}
