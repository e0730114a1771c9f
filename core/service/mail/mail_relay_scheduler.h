// CMailRelayScheduler: runs one proxy's relays without a thread per
// connection. A relay's steps (connecting, a command and its answer, a part
// of a message body) run on a bounded pool of threads, since they may wait
// for a server or for the user's client. Between them, while the mail
// client is quiet, the relay waits on the proxy's event loop instead,
// watching its client (for the next bytes) and its server (which may close
// or speak out of turn), until the client's idle time-out. A relay ends
// when either side goes.
//
// Threads: Adopt from any thread; StopAll from the owner. The event loop
// must run until StopAll has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/service/mail/mail_relay.h"
#include "platform/base/event_loop.h"
#include "platform/thread/task_pool.h"

namespace core::service::mail {

struct MailSchedulerOptions {
  // Threads that run relay steps at once.
  std::size_t maxThreads = 16;
  // Relays at once; a connection beyond them is closed at once.
  std::size_t maxRelays = 2048;
  // How long a relay waits for its client's next bytes.
  std::chrono::milliseconds clientIdle{600'000};
};

class CMailRelayScheduler {
 public:
  CMailRelayScheduler(platform::EventLoop& loop, MailSchedulerOptions options);
  // StopAll().
  ~CMailRelayScheduler();
  CMailRelayScheduler(const CMailRelayScheduler&) = delete;
  CMailRelayScheduler& operator=(const CMailRelayScheduler&) = delete;

  // Takes the relay over and starts it. False, with the relay closed, when
  // the proxy holds maxRelays already or is stopping.
  bool Adopt(std::unique_ptr<CMailRelay> relay);
  // Ends every relay (their connections are shut down) and waits until each
  // has ended. Later relays are refused.
  void StopAll();

  // Relays that have not ended; of them, those waiting on the loop.
  std::size_t Count() const;
  std::size_t Waiting() const;

 private:
  struct Slot;
  enum class Resume { kStart, kClient, kServer, kIdle, kStop };

  // On a pool thread: what `resume` asks, then the steps that need no
  // wait, then the slot waits on the loop (or ends).
  void Work(Slot& slot, Resume resume);
  // On the loop: the slot waits for its client and its server.
  void Park(Slot& slot);
  // On the loop: a watch of the slot reported.
  void Woken(Slot& slot, Resume resume);
  // Hands the slot to a pool thread (on failure, ends it here).
  void Dispatch(Slot& slot, Resume resume);
  void Finish(Slot& slot);

  platform::EventLoop& m_loop;
  const MailSchedulerOptions m_options;
  platform::TaskPool m_pool;

  mutable std::mutex m_lock;  // the members below
  std::condition_variable m_ended;
  std::map<std::uint64_t, std::unique_ptr<Slot>> m_slots;
  std::uint64_t m_nextId = 1;
  std::size_t m_waiting = 0;
  bool m_stopping = false;
};

}  // namespace core::service::mail
