// The thread that finds which process owns a relayed connection. Finding
// the process may mean reading the descriptors under /proc, which takes long
// on a busy machine; a relay loop must not wait for it, so it hands such a
// connection here and goes on with the others. The answer comes back through
// the delivery function, on this thread. Most new connections come from a
// program whose sockets were found lately, at a descriptor it left or that
// a look passed: a loop checks those few guesses itself (AnswerAtOnce), with
// no hand-off, when the thread is not using the finder meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/netfilter/connect_owners.h"
#include "platform/netfilter/connect_records.h"
#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/socket_owner.h"

namespace platform::netfilter {

class RelayLoop;

struct OwnerQuery {
  RelayLoop* loop = nullptr;  // where the answer goes
  std::uint64_t id = 0;       // the connection
  Endpoint peer;              // the relay's peer (the program, after NAT)
  Endpoint destination;       // where the program connected
  Endpoint relay_local;       // the relay's own endpoint of the connection
  // When the relay had accepted the connection (the program's socket was
  // connected by then): a socket seen held by a process after it counts as
  // held without a second look (SocketOwnerFinder).
  std::chrono::steady_clock::time_point accepted{};
  // The uid and inode when the loop's sock_diag lookup found them already;
  // none to look the socket up here.
  std::optional<SocketOwner> known;
  // The loop tried the guesses (OwnerLookup::AnswerAtOnce) in vain.
  bool guessed = false;
};

struct OwnerAnswer {
  OwnerQuery query;
  std::optional<SocketOwner> owner;  // none when the socket was gone
};

class OwnerLookup {
 public:
  // Gets the queries back with their owners: a user's queries waiting
  // together come back together, so that a loop that several of them go to
  // is woken once for them all. Each user's queries (by the uid the query
  // already knows; those that know none count as one user) come back in the
  // order asked, and the users waiting take turns, one query each; a user's
  // last waiting query is delivered as soon as it is answered, so that one
  // user's burst of new connections delays no other user's. The callee may
  // empty `answers`.
  using Deliver = std::function<void(std::vector<OwnerAnswer>& answers)>;
  // Answers delivered together at most: the first of them waits for the
  // others' lookups.
  static constexpr std::size_t kMaxBatch = 8;

  explicit OwnerLookup(Deliver deliver, std::filesystem::path proc_root = "/proc");
  // Stops.
  ~OwnerLookup();
  OwnerLookup(const OwnerLookup&) = delete;
  OwnerLookup& operator=(const OwnerLookup&) = delete;

  // False with `error` when the thread cannot be made.
  bool Start(std::string* error);
  // Ends the thread; queries not answered by then are dropped unanswered.
  void Stop();

  // Queues a query; dropped when the lookup is not running.
  void Ask(OwnerQuery query);

  // Before Start: the owners of sockets whose connect the kernel noted are
  // taken from the notes (ConnectOwners), before any guess. None: every
  // owner is looked for through /proc.
  void UseConnectRecords(std::shared_ptr<const ConnectRecords> records);
  // How many owners the notes gave.
  std::uint64_t owners_from_connect_records() const { return m_connectOwners ? m_connectOwners->taken() : 0; }

  // From a relay loop: the owner of the socket whose uid and inode `query`
  // knows, from the kernel's note of its connect (UseConnectRecords), or
  // when one of the guesses of that uid's recent programs names it
  // (SocketOwnerFinder::CompleteByGuess); none, having waited for nothing,
  // when the finder is busy (a look through descriptors on the thread, or
  // another loop's guesses), when no guess names it or when the lookup is
  // not running: then Ask.
  std::optional<SocketOwner> AnswerAtOnce(OwnerQuery& query);

  // For tests, before Start: the finder's SocketOwnerFinder::SetStepHookForTesting.
  void SetStepHookForTesting(std::function<void(SocketOwnerFinder::Step, pid_t)> hook) {
    m_finder.SetStepHookForTesting(std::move(hook));
  }

  // A relayed connection whose owner was found closed: its process's next
  // socket is looked for at `fd` first (SocketOwnerFinder::NoteClosed;
  // `programEnded` as there). Taken in before the next query; never wakes
  // the thread. Any thread.
  void NoteClosed(std::uint32_t uid, pid_t pid, int fd, std::uint64_t inode, bool programEnded);

 private:
  struct ClosedNote {
    std::uint32_t uid = 0;
    pid_t pid = 0;
    int fd = -1;
    std::uint64_t inode = 0;
    bool programEnded = false;
  };
  // Notes kept between two queries; older ones are dropped past it.
  static constexpr std::size_t kMaxClosedNotes = 256;

  // The next query in the users' turns, and whether it was its user's last
  // one waiting; false when stopping. Waits for a query.
  bool Take(OwnerQuery& query, bool& last);
  // With m_finderMutex held: gives the finder the closes noted since the
  // last time; false when the lookup is not running.
  bool TakeClosedNotes();
  OwnerAnswer Answer(OwnerQuery query);
  void Run();

  Deliver m_deliver;
  std::unique_ptr<ConnectOwners> m_connectOwners;  // set before Start
  std::filesystem::path m_procRoot;
  // The thread's and the loops' in turn: a loop only tries it, so it
  // never waits for the thread's long looks.
  std::mutex m_finderMutex;
  SocketOwnerFinder m_finder;
  std::vector<ClosedNote> m_closedTaken;  // under m_finderMutex
  std::mutex m_mutex;
  std::condition_variable m_wake;
  // The waiting queries, a line per user, and the users with a waiting
  // query in the order of their turns (each once).
  static constexpr std::int64_t kUnknownUser = -1;
  std::map<std::int64_t, std::deque<OwnerQuery>> m_lines;
  std::deque<std::int64_t> m_turns;
  std::vector<ClosedNote> m_closed;
  bool m_running = false;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace platform::netfilter
