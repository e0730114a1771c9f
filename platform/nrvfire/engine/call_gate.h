// Guards the calls into an object that someone else owns and may withdraw
// (a plug-in, a notification handler): calls enter while the gate is open,
// and the withdrawal closes it and waits until the calls that entered have
// left. A call on the withdrawing thread itself (a plug-in that unregisters
// from within its own callback) is not waited for, so that it cannot wait
// for itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform::nrvfire {

class CallGate {
 public:
  // False once the gate is closed.
  bool Enter();
  void Leave();
  // No call enters after this.
  void Close();
  // After Close: returns when every call that entered has left, those of
  // the calling thread excepted.
  void WaitIdle();
  bool closed() const { return (m_state.load() & kClosed) != 0; }

  // Whether the calling thread is inside any gate's call.
  static bool InAnyCall();

 private:
  // Calls enter and leave an open gate without a lock (every request of a
  // connection passes a gate twice); once closed, a call leaves under the
  // lock, so that the withdrawal waiting for it is told.
  static constexpr std::uint64_t kClosed = 1;
  static constexpr std::uint64_t kOneCall = 2;

  std::mutex m_mutex;
  std::condition_variable m_idle;
  std::atomic<std::uint64_t> m_state{0};  // calls inside * kOneCall, | kClosed
};

// One call through a gate, for a scope; false when the gate was closed.
class GateCall {
 public:
  explicit GateCall(CallGate& gate) : m_gate(gate.Enter() ? &gate : nullptr) {}
  ~GateCall() { Leave(); }
  GateCall(const GateCall&) = delete;
  GateCall& operator=(const GateCall&) = delete;
  explicit operator bool() const { return m_gate != nullptr; }
  void Leave() {
    if (m_gate != nullptr) m_gate->Leave();
    m_gate = nullptr;
  }

 private:
  CallGate* m_gate;
};

}  // namespace platform::nrvfire
