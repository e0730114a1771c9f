// Wake-up costs of the sleeping waits that workers and their owners use:
// an event round trip between two threads, and a posted task that a pumping
// thread runs and answers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "platform/sync/event.h"
#include "platform/thread/current_thread.h"
#include "platform/thread/message_queue.h"

namespace {

void BM_EventPingPong(benchmark::State& state) {
  platform::Event ping(platform::Event::Kind::Auto);
  platform::Event pong(platform::Event::Kind::Auto);
  std::atomic<bool> done{false};
  std::thread echo([&] {
    while (ping.Wait(INFINITE) == WAIT_OBJECT_0 && !done) pong.Set();
  });
  for (auto _ : state) {
    ping.Set();
    pong.Wait(INFINITE);
  }
  done = true;
  ping.Set();
  echo.join();
}
BENCHMARK(BM_EventPingPong);

void BM_PostedTaskRoundTrip(benchmark::State& state) {
  platform::Event ready;
  platform::Event answered(platform::Event::Kind::Auto);
  std::atomic<DWORD> pumpId{0};
  std::thread pump([&] {
    platform::PeekMessage(nullptr, PM_NOREMOVE);
    pumpId = platform::GetCurrentThreadId();
    ready.Set();
    platform::MSG msg;
    while (platform::GetMessage(&msg)) platform::DispatchMessage(&msg);
  });
  ready.Wait(INFINITE);
  for (auto _ : state) {
    platform::PostThreadMessage(pumpId, WM_APP, 0, 0, [&] { answered.Set(); });
    answered.Wait(INFINITE);
  }
  platform::PostThreadMessage(pumpId, WM_QUIT, 0, 0);
  pump.join();
}
BENCHMARK(BM_PostedTaskRoundTrip);

}  // namespace
