// One event loop of a TcpRelay: an epoll thread that owns a share of the
// relayed connections and runs their handler callbacks. Each loop accepts
// its own connections, on listeners of its own that share the relay's port
// (SO_REUSEPORT: the kernel spreads new connections over them), so a new
// connection costs no hand-over to another thread; its id names its loop.
//
// Every wait is bounded: epoll waits until the next deadline (a second at
// most), and other threads reach a loop only through its task queue. A
// connection arms at most one deadline at a time, so a loop wakes for
// deadlines only when one is really due.
//
// A relay loop is the suite's one event loop (platform/base/event_loop.h)
// with the relay's registrations: its listeners and connections' sockets are
// descriptors on it, and the relay's typed task queue and per-connection
// deadlines are a part of it. While it runs, that loop is its thread's
// ThreadReactor: code called on the loop (a handler asking a question, say)
// may watch a descriptor of its own there and be called back on the loop,
// with no other thread involved.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/event_loop.h"
#include "platform/base/unique_fd.h"
#include "platform/netfilter/conntrack.h"
#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/owner_lookup.h"
#include "platform/netfilter/read_buffer_pool.h"
#include "platform/netfilter/relay_inbox.h"
#include "platform/netfilter/relay_connection.h"
#include "platform/netfilter/relay_handler.h"
#include "platform/netfilter/relay_options.h"
#include "platform/netfilter/socket_owner.h"

namespace platform::netfilter {

class RelayLoop;

// What one loop counts, readable after the loop has gone.
// A cache line of its own: each loop writes its counters at every wake-up.
struct alignas(64) LoopCounters {
  std::atomic<std::uint64_t> wakeups{0};    // returns from epoll_wait
  std::atomic<std::uint64_t> deadlines{0};  // deadlines armed now
  std::atomic<std::uint64_t> quick_acks{0};  // quick acknowledgements asked of the kernel
  std::atomic<std::uint64_t> spare_buffers{0};       // read buffers kept for reuse now
  std::atomic<std::uint64_t> spare_buffers_peak{0};  // the most kept at once
};

// How many connections each uid holds, against a per-uid limit. From any
// loop.
//
// Every loop admits and releases for every connection, mostly of the same
// few uids: a uid's count is an atomic of its own, found through a table of
// hints that only a uid's first connection (or a hint taken by another uid)
// writes, so a known uid's connection takes no lock at all; the map behind
// the hints is looked up under the shared side of its lock, and its
// exclusive side is taken only to add a uid. Entries stay once made (at
// zero when the uid holds nothing), so a hint never points at a freed one:
// a relay serves the few uids it filters.
class UserShares {
 public:
  // Connections one uid may hold at once; 0: no limit. Before any Admit.
  void set_limit(std::size_t limit) { m_limit = limit; }
  // Counts a connection of `uid`; false (and nothing counted) when the uid
  // holds its share already.
  bool Admit(std::uint32_t uid);
  void Release(std::uint32_t uid);
  // A connection of `uid` that Admit refused at `now`: how many refusals
  // of the uid (this one included) to report now, 0 for none. The first of
  // a run is reported at once, the rest at most once every
  // kRefusalReportEvery with the count since: a user who opens connection
  // after connection beyond the share (a burst, a client reconnecting at
  // once after each reset) must not flood the system log from a relay loop
  // that every user shares.
  static constexpr std::chrono::seconds kRefusalReportEvery{1};
  std::size_t NoteRefusal(std::uint32_t uid, std::chrono::steady_clock::time_point now);

 private:
  struct Refusals {
    std::size_t unreported = 0;
    bool reported = false;
    std::chrono::steady_clock::time_point lastReport{};
  };

  struct Count {
    explicit Count(std::uint32_t forUid) : uid(forUid) {}
    const std::uint32_t uid;
    std::atomic<std::size_t> held{0};
  };
  static constexpr std::size_t kHints = 64;

  // The count of `uid`, its entry made at the first ask.
  std::atomic<std::size_t>& CountOf(std::uint32_t uid);

  std::size_t m_limit = 0;
  // By uid % kHints: the entry of a uid seen lately, or null.
  std::array<std::atomic<Count*>, kHints> m_hints{};
  // Guards the map, not the counts; an entry's address holds while the map
  // grows.
  std::shared_mutex m_countsMutex;
  std::unordered_map<std::uint32_t, Count> m_counts;
  std::mutex m_refusalsMutex;  // refusals only, off the admitted road
  std::unordered_map<std::uint32_t, Refusals> m_refusals;  // of the uids refused at least once
};

// What the loops of one relay share.
// The fields set at the start, which every loop reads at each call, keep
// off the lines of the counters and the shares, which loops write for each
// connection.
struct RelayShared {
  std::vector<Endpoint> listen_endpoints;
  std::vector<RelayLoop*> loops;
  OwnerLookup* owner_lookup = nullptr;
  std::vector<std::unique_ptr<LoopCounters>> loop_counters;
  alignas(64) std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> active{0};
  std::atomic<std::uint64_t> resets{0};
  alignas(64) UserShares users;
};

// Work for a loop from another thread (or queued by the loop itself); plain
// data, so that queuing one allocates nothing beyond the bytes it carries.
struct RelayTask {
  enum class Kind : std::uint8_t {
    kOwnerFound,
    kResolveConnect,
    kResolveData,
    kReset,
    kSend,
    kShutdownWrite,
    kCall,
    kTimer,
  };
  Kind kind = Kind::kReset;
  std::uint64_t id = 0;
  Direction direction = Direction::kOutbound;
  RelayConnectVerdict connect;        // kResolveConnect
  ChunkVerdict chunk;                 // kResolveData
  std::string bytes;                  // kSend
  std::optional<SocketOwner> owner;   // kOwnerFound
  std::function<void()> call;         // kCall
  std::chrono::steady_clock::time_point when{};  // kTimer; kResolveData: when it was posted (stage times)
};

class RelayLoop final : private platform::EventLoop::IoHandler, private platform::EventLoop::Part {
 public:
  using Clock = std::chrono::steady_clock;

  RelayLoop(RelayHandler& handler, const RelayOptions& options, RelayShared& shared, LoopCounters& counters);
  ~RelayLoop();
  RelayLoop(const RelayLoop&) = delete;
  RelayLoop& operator=(const RelayLoop&) = delete;

  bool Init(std::string* error);
  LoopCounters& counters() { return m_counters; }
  // Makes this loop accept from `listener` (a listening, non-blocking socket
  // bound to `local`, that the loop then owns). Before Start only.
  bool AddListener(platform::UniqueFd listener, const Endpoint& local, std::string* error);
  bool Start(std::string* error);
  // Closes every connection (OnClosed with kRelayStopped) and ends the
  // thread; returns when it has ended.
  void Stop();

  // Runs `task` on the loop's thread. From the loop's own thread it is only
  // queued (no wake-up), and runs before the loop waits again (in the same
  // round when posted by a task the loop runs).
  void Post(RelayTask task);
  // Runs every task of `tasks` on the loop's thread, with one wake-up at
  // most; empties `tasks`. From another thread. Tasks run in the order
  // posted for each user; different users' take turns (HandleRoundEvents).
  void PostAll(std::vector<RelayTask>& tasks);
  // True on the loop's own thread.
  bool IsCurrent() const;
  // The loop whose thread this is; null on other threads.
  static RelayLoop* Current();
  // On the loop's own thread: runs `body` on the connection `id` if it
  // still exists, and drops it when it is done afterwards.
  template <typename Body>
  void WithConnection(std::uint64_t id, Body&& body);

  // For connections, on the loop's thread.
  RelayHandler& handler() { return m_handler; }
  const RelayOptions& options() const { return m_options; }
  RelayShared& shared() { return m_shared; }
  // Registers a socket of connection `id`; 0 when the system refuses.
  // Before the socket closes, Forget.
  platform::EventLoop::IoId Watch(int fd, std::uint64_t id, RelayConnection::Side side);
  void Forget(platform::EventLoop::IoId io) { m_loop.RemoveIo(io, platform::EventLoop::AfterRemoval::kClosed); }
  // Moves the one deadline of connection `id` from `from` to `to`
  // (Clock::time_point::max(): none).
  void MoveDeadline(std::uint64_t id, Clock::time_point from, Clock::time_point to);
  // Asks the owner lookup's thread; a query whose guesses the finder was
  // too busy to try (OwnerAtOnce) is tried again at the round's end first.
  void AskOwner(OwnerQuery query);
  // Takes `client`, a socket refused past its user's share that the loop
  // does not watch, and resets it once options().refusal_hold has passed,
  // then forgets its tracked entry (`tuple`, its reply side). False, with
  // `client` left, when holds are off or the loop holds its most already:
  // the caller resets it at once.
  bool HoldRefused(platform::UniqueFd& client, const ConntrackTuple& tuple);
  // The owner of the connection `query` asks for, when the owner lookup can
  // tell it at once on this loop (OwnerLookup::AnswerAtOnce); none: AskOwner.
  std::optional<SocketOwner> OwnerAtOnce(OwnerQuery& query);
  // A connection whose owner was found closed (OwnerLookup::NoteClosed).
  void NoteOwnerClosed(std::uint32_t uid, pid_t pid, int fd, std::uint64_t inode, bool programEnded);
  // A buffer of chunk_size bytes for one read; it goes back to the loop's
  // pool when dropped (once its bytes are written). Up to
  // options().spare_buffers are kept for reuse while the loop is busy, so
  // reads map nothing in the long run, and unmapped once a wait finds
  // nothing to do (see ReleaseSpareMemory).
  ReadBuffer TakeChunkBuffer();
  void Log(std::string_view text) const;

  // The event loop's latest clock reading (platform::EventLoop::RecentNow);
  // on the loop's thread.
  Clock::time_point RecentNow() const { return m_loop.RecentNow(); }
  // The loop's reactor (at the loop's end every watch left is reported
  // kStopping, after every connection has closed).
  platform::ThreadReactor& reactor() { return m_loop; }

 private:
  struct Listener {
    platform::UniqueFd fd;
    Endpoint local;
    platform::EventLoop::IoId io = 0;
  };

  enum Kind : std::uint64_t { kClientToken = 0, kUpstreamToken = 1, kListenerToken = 2 };

  // The event loop's.
  void OnIo(std::uint64_t tag, std::uint32_t events) override;
  void OnLoopStart() override;
  void OnRound(bool idle) override;
  Clock::time_point NextDue() override;
  void OnStopping() override;
  void OnStopped() override;

  // A connection's readiness that a round reported, handled once every
  // report of the round is in (HandleRoundEvents). The tasks queued take
  // turns too (TakeRoundTasks), and a slice of a long round adds what came
  // meanwhile (TakeSlice), listeners' readiness included.
  struct RoundEvent {
    enum class What : std::uint8_t { kConnection, kListener, kTask };
    std::uint64_t id = 0;  // kListener: the listener's index; kTask: the task's in m_sliceTasks
    std::uint32_t events = 0;
    std::uint32_t uid = 0;
    std::uint32_t turn = 0;  // the events of its user that the round reported before it
    std::uint32_t order = 0;  // its place among the round's reports
    RelayConnection::Side side = RelayConnection::Side::kClient;
    What what = What::kConnection;
  };
  // The user of the turns that are no user's: a listener's (no uid is known
  // before the accept), a task's whose connection has gone.
  static constexpr std::uint32_t kNoUser = 0xffffffffu;
  // Slices of one round that take more into it: past them, the round ends
  // with what it holds, so that the deadlines and timers are not put off
  // for long by a loop that always finds more.
  static constexpr unsigned kMaxSliceTakes = 8;

  // The round's connection events, each user's first ones first (see
  // HandleRoundEvents).
  void HandleRoundEvents();
  void ServeRoundEvent(const RoundEvent& event);
  // Puts the round's events in the users' turns (a round of one user's
  // events keeps its order).
  void TakeTurns();
  // Within a turn, and for each user, the order reported.
  static bool InTurnOrder(const RoundEvent& a, const RoundEvent& b);
  // `uid`'s next turn in this round (0 for a user past kMaxTurnUsers).
  std::uint32_t NextTurn(std::uint32_t uid);
  // Between two of the round's events, once the round has run for the
  // slice: the tasks queued and the reports that came meanwhile join the
  // events still to serve, each in its user's next turn.
  void TakeSlice();
  // The round's queued tasks (the loop's own, then the inbox's), each as an
  // event of its connection's user: placed among those still to serve while
  // the round serves them, else added to the round's.
  void TakeTasks();
  // At the round's start: the tasks queued go before the round's reports,
  // so that each user's tasks come before its events in its turns.
  void TakeRoundTasks();
  // Adds an event that came during the round to those still to serve; one
  // for a connection's side (or a listener) already waiting takes the new
  // events with it: edge-triggered, the one serving reads what both
  // reported, in its place.
  void PlaceInRound(RoundEvent event);
  void AcceptAll(const Listener& listener);
  void PauseListeners(bool paused);
  // Takes a new connection and finds where it was going; one that goes on
  // waits in m_adopting for BeginAdopted.
  void Adopt(std::uint64_t id, int fd, const Endpoint& peer, const Endpoint& local);
  // Looks up the uids of the connections adopted since the last call and
  // begins them.
  void BeginAdopted();
  // The id of this loop's next connection: ids name their loop (the relay's
  // loops take them in turn: id - 1 modulo the number of loops is the
  // loop's index in shared().loops).
  std::uint64_t NextId();
  void RunDueTimers();
  // Resets the held refusals whose holds end by `by`.
  void ResetHeldRefusals(Clock::time_point by);
  // The owner queries that found the finder busy: the guesses again, then
  // the thread.
  void RetryOwners();
  void DrainTasks();
  // Between two pieces of a round's work (an event, a task, an accept): the
  // pipe lines' writes and answers when the round has run long (see
  // EventLoop::ServeSlice).
  void ServeSlice() {
    if (!m_stopping) m_loop.ServeSlice();
  }
  void RunTask(RelayTask& task);
  // The loop went quiet after a burst: frees what it kept for the burst and
  // gives malloc's free pages back.
  void ReleaseSpareMemory();

  RelayHandler& m_handler;
  const RelayOptions& m_options;
  RelayShared& m_shared;
  LoopCounters& m_counters;
  // Declared first: it outlives every registration below.
  platform::EventLoop m_loop;
  std::vector<Listener> m_listeners;
  std::uint64_t m_nextId = 0;  // 0: not known yet
  Clock::time_point m_listenersPausedUntil{};
  bool m_listenersPaused = false;
  std::atomic<bool> m_stopping{false};

  RelayInbox<RelayTask> m_inbox;
  std::vector<RelayTask> m_running;  // the loop's only: the batch being run
  // The loop's own posts made while nothing from another thread was queued:
  // each was posted before every task in the inbox, and takes no lock.
  std::vector<RelayTask> m_own;
  std::vector<RelayTask> m_ownRunning;  // the loop's only: its part of the batch being run
  bool m_draining = false;              // the loop takes its tasks again before it waits
  std::vector<OwnerQuery> m_ownerRetries;  // the loop's only: see AskOwner
  std::vector<OwnerQuery> m_ownerRetrying;
  // The loop's only: the accepted batch's connections waiting for their
  // uids, and the sock_diag questions and answers for them, by index.
  std::vector<std::uint64_t> m_adopting;
  std::vector<SockDiagQuestion> m_adoptingQuestions;
  std::vector<std::optional<SocketOwner>> m_adoptingAnswers;
  std::vector<RoundEvent> m_roundEvents;  // the loop's only: this round's connection events
  // While HandleRoundEvents serves them: the next one's index, the slices
  // that took more in; and the tasks the round took (run in their turns).
  bool m_servingEvents = false;
  std::size_t m_nextEvent = 0;
  unsigned m_sliceTakes = 0;
  bool m_placed = false;  // a take added events: the ones left are put in turns again
  std::vector<RelayTask> m_sliceTasks;
  std::vector<RelayTask> m_sliceTaken;
  // The users of this round's events and how many each has so far; a round
  // that reports more users than kMaxTurnUsers gives the rest the first turn.
  static constexpr std::size_t kMaxTurnUsers = 32;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> m_roundUsers;

  // Before the connections, which give their buffers back when destroyed.
  ReadBufferPool m_readBuffers;
  std::unordered_map<std::uint64_t, std::unique_ptr<RelayConnection>> m_connections;
  DeadlineSet<std::uint64_t> m_deadlines;
  // Refused connections waiting for their reset, in the order of their
  // holds' ends (every hold is as long).
  struct HeldRefusal {
    Clock::time_point until;
    platform::UniqueFd client;
    ConntrackTuple tuple;
  };
  std::deque<HeldRefusal> m_held;
  bool m_readSinceQuiet = false;  // a read buffer was taken since the last quiet wait
};

template <typename Body>
void RelayLoop::WithConnection(std::uint64_t id, Body&& body) {
  const auto it = m_connections.find(id);
  if (it == m_connections.end()) return;
  // A connection that ends inside a call made from within its own callback
  // is dropped by the outer call, which still uses it.
  body(*it->second);
  if (it->second->done() && !it->second->in_callback()) {
    m_connections.erase(it);
    m_shared.active--;
  }
}

}  // namespace platform::netfilter
