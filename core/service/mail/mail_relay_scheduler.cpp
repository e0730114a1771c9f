#include "core/service/mail/mail_relay_scheduler.h"

#include <utility>

namespace core::service::mail {

// One relay and its two watches. Exactly one of these holds it at a time:
// a pool task, the loop's queue (on its way to wait), or the loop's watches.
struct CMailRelayScheduler::Slot {
  class Watch final : public platform::ThreadReactor::Watcher {
   public:
    Watch(CMailRelayScheduler& owner, Slot& slot, Resume resume) : m_owner(owner), m_slot(slot), m_resume(resume) {}
    void OnWatch(Why why) override {
      const Resume resume = why == Why::kReady ? m_resume : why == Why::kDeadline ? Resume::kIdle : Resume::kStop;
      m_owner.Woken(m_slot, resume);
    }
    platform::ThreadReactor::WatchId id = 0;

   private:
    CMailRelayScheduler& m_owner;
    Slot& m_slot;
    const Resume m_resume;
  };

  Slot(CMailRelayScheduler& owner, std::uint64_t slotId, std::unique_ptr<CMailRelay> r)
      : id(slotId), relay(std::move(r)), client(owner, *this, Resume::kClient), server(owner, *this, Resume::kServer) {}

  const std::uint64_t id;
  const std::unique_ptr<CMailRelay> relay;
  Watch client;
  Watch server;
};

CMailRelayScheduler::CMailRelayScheduler(platform::EventLoop& loop, MailSchedulerOptions options)
    : m_loop(loop),
      m_options(options),
      m_pool(platform::TaskPoolOptions{options.maxThreads, options.maxThreads, std::chrono::seconds(10), {}}) {}

CMailRelayScheduler::~CMailRelayScheduler() { StopAll(); }

bool CMailRelayScheduler::Adopt(std::unique_ptr<CMailRelay> relay) {
  Slot* slot = nullptr;
  {
    std::lock_guard guard(m_lock);
    if (!m_stopping && m_slots.size() < m_options.maxRelays) {
      const std::uint64_t id = m_nextId++;
      auto made = std::make_unique<Slot>(*this, id, std::move(relay));
      slot = made.get();
      m_slots.emplace(id, std::move(made));
    }
  }
  if (slot == nullptr) {
    if (relay) relay->Close();
    return false;
  }
  Dispatch(*slot, Resume::kStart);
  return true;
}

void CMailRelayScheduler::StopAll() {
  std::unique_lock lock(m_lock);
  m_stopping = true;
  // Each relay's connections are shut down: a step waiting on one returns,
  // and a waiting relay's watch reports them readable.
  for (const auto& [id, slot] : m_slots) slot->relay->Stop();
  m_ended.wait(lock, [this] { return m_slots.empty(); });
}

std::size_t CMailRelayScheduler::Count() const {
  std::lock_guard guard(m_lock);
  return m_slots.size();
}

std::size_t CMailRelayScheduler::Waiting() const {
  std::lock_guard guard(m_lock);
  return m_waiting;
}

void CMailRelayScheduler::Dispatch(Slot& slot, Resume resume) {
  if (!m_pool.Post(0, [this, &slot, resume] { Work(slot, resume); })) Finish(slot);
}

void CMailRelayScheduler::Work(Slot& slot, Resume resume) {
  CMailRelay& relay = *slot.relay;
  bool alive = false;
  switch (resume) {
    case Resume::kStart:
      alive = relay.Open();
      break;
    case Resume::kClient:
      alive = relay.Step();
      break;
    case Resume::kServer:
      relay.ServerSpoke();
      break;
    case Resume::kIdle:
      relay.NoteIdle(m_options.clientIdle);
      break;
    case Resume::kStop:
      break;
  }
  // A pipelining client's next commands are buffered already.
  while (alive && relay.Ready()) alive = relay.Step();
  if (!alive) {
    Finish(slot);
    return;
  }
  if (relay.ClientDescriptor() < 0) {
    // A client with nothing to wait on is read here, waiting.
    while (relay.Step()) {
    }
    Finish(slot);
    return;
  }
  relay.Compact();
  if (!m_loop.Post([this, &slot] { Park(slot); })) Finish(slot);
}

void CMailRelayScheduler::Park(Slot& slot) {
  bool stopping = false;
  {
    std::lock_guard guard(m_lock);
    stopping = m_stopping;
  }
  if (stopping) {
    Dispatch(slot, Resume::kStop);
    return;
  }
  const auto deadline = platform::ThreadReactor::Clock::now() + m_options.clientIdle;
  slot.client.id = m_loop.Watch(slot.relay->ClientDescriptor(), deadline, slot.client);
  // After a refusal the server's side is over: only the client is heard.
  const int server = slot.relay->ServerDescriptor();
  slot.server.id = slot.client.id == 0 || server < 0 ? 0 : m_loop.Watch(server, deadline, slot.server);
  if (slot.client.id == 0 || (server >= 0 && slot.server.id == 0)) {
    m_loop.Unwatch(slot.client.id);
    Dispatch(slot, Resume::kStop);
    return;
  }
  std::lock_guard guard(m_lock);
  ++m_waiting;
}

void CMailRelayScheduler::Woken(Slot& slot, Resume resume) {
  // The watch that reported a deadline or the stop is gone already; the
  // other goes now.
  m_loop.Unwatch(slot.client.id);
  m_loop.Unwatch(slot.server.id);
  slot.client.id = slot.server.id = 0;
  {
    std::lock_guard guard(m_lock);
    --m_waiting;
  }
  Dispatch(slot, resume);
}

void CMailRelayScheduler::Finish(Slot& slot) {
  slot.relay->Close();
  std::unique_ptr<Slot> gone;
  std::lock_guard guard(m_lock);
  const auto it = m_slots.find(slot.id);
  if (it != m_slots.end()) {
    gone = std::move(it->second);
    m_slots.erase(it);
  }
  // Under the lock: once the map is empty, StopAll may return and the
  // scheduler go.
  m_ended.notify_all();
  // `gone` (the relay and its sockets) goes once the lock is released.
}

}  // namespace core::service::mail
