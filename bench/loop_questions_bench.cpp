// The core's own CPU for a relay loop's site questions to a user's client:
// a round of an event loop asks kBatch questions the way a relay loop does
// (CListenerPipeTransport::Ask from the loop, naming its reactor: message
// id, UTF-16LE frame, the
// pipe client, the exchange loop's kept connection of that loop, written
// together at the round's end, the answers read and handed back on the
// loop), against the direct road on the same kind of loop thread (the same
// framed bytes written in one send on a kept connection, the answers read
// and their frames split by hand). The server answers every question at
// once, on its own thread. Both roads run in the same iteration; the
// counters give the asking thread's CPU per question (its own clock, so the
// server's and the waiting do not count) and ours/direct. A second road asks
// a new connection's two questions together (ClientQuestions::Together), as the
// connect decision does, against the same frames written directly.
//
// Run the Release build (-DCMAKE_BUILD_TYPE=Release -DKS_BENCH=ON):
//   build/rel/bench/loop_questions_bench
// Under `valgrind --tool=callgrind` the user-space instructions of our road
// per question (Ask, the round's write, the answer's read and
// dispatch, summed) are a count that a loaded machine does not blur.
//
// Measured on a shared 8-core VM under a load of about 20 (three runs):
// ours/direct 1.75-2.06 before the questions' allocations, deadline moves
// and copies were cut, 1.55-1.59 after; ours about 2.2 us a question, the
// direct road 1.1-1.4 us, both mostly the kernel's. Instructions per
// question on our road: 9,290 before, 6,100 after (the direct road: 101).
#include <benchmark/benchmark.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "common/protocol/client_protocol.h"
#include "core/service/client/listener_pipe_transport.h"
#include "platform/base/event_loop.h"
#include "platform/base/unique_fd.h"
#include "platform/pipe/pipe_connect_attempt.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_name.h"
#include "platform/pipe/pipe_serve_loop.h"
#include "platform/text/codec.h"

namespace {

bench::ScratchRoot g_root;

constexpr int kBatch = 16;
constexpr const wchar_t* kPipe = L"LoopQuestionsBench";
constexpr std::string_view kUrl = "http://www.example.com/some/page/of/a/site.html?with=a&query=1";

double ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

class RunningProgram final : public core::service::CListenerPipeTransport::Program {
 public:
  bool MakeSureRunning() override { return true; }
  void ForgetRunning() override {}
  bool KnownRunning() override { return true; }
  bool Running() override { return true; }
};

// Answers every question at once with an allowed site's answer.
class Server {
 public:
  Server() {
    m_loop.SetKeepConnections(true);
    const std::string answer = platform::text::WideToUtf16Le(L"N!1~~!");
    const auto handler = [this, answer](platform::pipe::PipeServeLoop::Request request) {
      m_loop.Answer(request.id, answer);
      return true;
    };
    if (m_loop.Start(kPipe, handler) != platform::pipe::PipeResult::Ok) std::abort();
  }
  ~Server() { m_loop.Stop(); }

 private:
  platform::pipe::PipeServeLoop m_loop;
};

// The direct road: one kept connection, the batch's frames in one send,
// every answer read with as few reads as the bytes allow.
class DirectLine {
 public:
  explicit DirectLine(const std::vector<std::string>& messages) {
    platform::pipe::PipeResult resolved{};
    const auto address = platform::pipe::KeptPipeAddress(kPipe, resolved);
    int err = 0;
    int fd = -1;
    if (!address || platform::pipe::detail::TryConnect(address->socketPath.native(), fd, err) !=
                        platform::pipe::detail::Attempt::Connected) {
      std::abort();
    }
    m_fd = platform::UniqueFd(fd);
    for (const std::string& message : messages) m_frames += platform::pipe::EncodeFrame(message);
  }
  // Sends the batch and reads its answers; false on a broken connection.
  bool Batch() {
    if (::send(m_fd.Get(), m_frames.data(), m_frames.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m_frames.size())) {
      return false;
    }
    int answered = 0;
    std::string got;
    while (answered < kBatch) {
      char buffer[4096];
      const ssize_t n = ::recv(m_fd.Get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        return false;
      } else {
        WaitReadable();
        continue;
      }
      std::size_t at = 0;
      while (got.size() - at >= platform::pipe::kFrameHeaderSize) {
        const std::size_t length = platform::pipe::DecodeFrameHeader(
            std::span<const char, platform::pipe::kFrameHeaderSize>(got.data() + at, platform::pipe::kFrameHeaderSize));
        if (got.size() - at - platform::pipe::kFrameHeaderSize < length) break;
        std::string answer = got.substr(at + platform::pipe::kFrameHeaderSize, length);
        benchmark::DoNotOptimize(answer);
        at += platform::pipe::kFrameHeaderSize + length;
        ++answered;
      }
      got.erase(0, at);
    }
    return true;
  }

 private:
  void WaitReadable() {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(m_fd.Get(), &readable);
    ::select(m_fd.Get() + 1, &readable, nullptr, nullptr, nullptr);
  }

  platform::UniqueFd m_fd;
  std::string m_frames;
};

// Runs `askBatch` (which asks kBatch questions on the loop and calls its
// argument once every answer came) against the direct road's batch of
// `directMessages`, on the same loop, and sets the counters.
template <typename AskBatch>
void RunRoads(benchmark::State& state, const std::vector<std::string>& directMessages, AskBatch askBatch) {
  Server server;
  RunningProgram program;
  core::service::CListenerPipeTransport transport(kPipe, program);
  if (!transport.Start()) std::abort();
  platform::EventLoop loop;
  if (!loop.Start()) std::abort();
  DirectLine* direct = nullptr;
  std::promise<void> made;
  loop.Post([&] {
    direct = new DirectLine(directMessages);
    made.set_value();
  });
  made.get_future().get();
  double oursNs = 0;
  double directNs = 0;
  std::int64_t questions = 0;
  for (auto _ : state) {
    std::promise<double> ours;
    loop.Post([&] {
      const double start = ThreadCpuNs();
      askBatch(transport, loop, [&ours, start] { ours.set_value(ThreadCpuNs() - start); });
    });
    oursNs += ours.get_future().get();
    std::promise<double> plain;
    loop.Post([&] {
      const double start = ThreadCpuNs();
      if (!direct->Batch()) std::abort();
      plain.set_value(ThreadCpuNs() - start);
    });
    directNs += plain.get_future().get();
    questions += kBatch;
  }
  std::promise<void> gone;
  loop.Post([&] {
    delete direct;
    gone.set_value();
  });
  gone.get_future().get();
  loop.Stop();
  transport.Stop();
  state.counters["ours_us_per_question"] = oursNs / 1000.0 / static_cast<double>(questions);
  state.counters["direct_us_per_question"] = directNs / 1000.0 / static_cast<double>(questions);
  state.counters["ours_per_direct"] = directNs > 0 ? oursNs / directNs : 0;
}

// An answer's end: counts the batch down and ends it at the last one.
core::service::ClientAnswerBytesCallback CountDown(const std::shared_ptr<int>& left,
                                                   const std::function<void()>& allDone) {
  return [left, allDone](core::service::ClientAnswerResult result, std::string answer) {
    if (result != core::service::ClientAnswer_Answered) std::abort();
    benchmark::DoNotOptimize(answer);
    if (--*left == 0) allDone();
  };
}

void BM_SiteQuestionsFromALoop(benchmark::State& state) {
  std::vector<std::string> messages;
  for (int i = 0; i < kBatch; ++i) {
    messages.push_back(common::protocol::BuildClientRequestUtf16Le(
        static_cast<std::uint32_t>(1000 + i), {std::string_view("7"), std::string_view("\xF0", 1), kUrl}));
  }
  RunRoads(state, messages,
           [](core::service::CListenerPipeTransport& transport, platform::ThreadReactor& loop,
              std::function<void()> allDone) {
             auto left = std::make_shared<int>(kBatch);
             for (int i = 0; i < kBatch; ++i) {
               transport.Ask(core::service::ClientQuestions({std::string_view("7"), std::string_view("\xF0", 1), kUrl},
                                                            CountDown(left, allDone)),
                             core::service::AskedFrom::Loop(&loop));
             }
           });
}
BENCHMARK(BM_SiteQuestionsFromALoop)->Iterations(4000)->UseRealTime();

// A new connection's two questions (its report and its connect question),
// asked together as the connect decision asks them: kBatch / 2 pairs a
// round. Under callgrind, `--toggle-collect='*CListenerPipeTransport::Ask*'`
// counts one pair's asking side per call.
void BM_ConnectQuestionPairsFromALoop(benchmark::State& state) {
  constexpr std::wstring_view kReport[] = {L"AR:", L"firefox", L"\x01", L"/usr/lib/firefox/firefox", L"\x01", L"80"};
  constexpr std::wstring_view kConnect[] = {L"AB:", L"80", L",", L"firefox", L"\x02", L"firefox", L"\x02"};
  std::vector<std::string> messages;
  for (int i = 0; i < kBatch; ++i) {
    const std::span<const std::wstring_view> pieces =
        i % 2 == 0 ? std::span<const std::wstring_view>(kReport) : std::span<const std::wstring_view>(kConnect);
    std::wstring joined;
    for (std::wstring_view piece : pieces) joined += piece;
    messages.push_back(common::protocol::BuildClientRequestUtf16Le(static_cast<std::uint32_t>(1000 + i), joined));
  }
  RunRoads(state, messages,
           [&](core::service::CListenerPipeTransport& transport, platform::ThreadReactor& loop,
               std::function<void()> allDone) {
             auto left = std::make_shared<int>(kBatch);
             for (int i = 0; i < kBatch / 2; ++i) {
               transport.Ask(
                   core::service::ClientQuestions::Together(
                       {{kReport[0], kReport[1], kReport[2], kReport[3], kReport[4], kReport[5]},
                        CountDown(left, allDone)},
                       {{kConnect[0], kConnect[1], kConnect[2], kConnect[3], kConnect[4], kConnect[5], kConnect[6]},
                        CountDown(left, allDone)}),
                   core::service::AskedFrom::Loop(&loop));
             }
           });
}

BENCHMARK(BM_ConnectQuestionPairsFromALoop)->Iterations(4000)->UseRealTime();

}  // namespace
