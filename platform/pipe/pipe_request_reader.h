// The reading half of a pipe server that answers one request per
// connection: it accepts every client of a listener and reads all of them at
// once, so a client that connects and never writes (or thousands of them)
// costs a slot and one deadline, never another client's turn.
//
// Each accepted connection must deliver its whole request within the read
// deadline, counted from its accept; one that does not is closed unanswered.
// Requests come out one at a time, in the order they became whole; the
// caller answers on the connection it gets with the request and closes it,
// or gives it back (ConnectionReturn) to be read for its next request: a
// client may then carry many transactions on one connection, one at a time
// and in order, as on a message-mode pipe. A connection given back has
// kKeptIdleMs to begin its next request and then the read deadline to end
// it; one that hangs up between requests is simply closed. A client may also
// send its next requests before the answers (pipelined): what was read past
// a request stays with its connection and is taken, in order, once the
// connection is given back, so those requests need no further wait or read
// deadline; they are answered one after another as the connection comes back.
//
// Threads: one thread calls Next, or several at once (the options' threads).
// Of several, one waits in the loop at a time and the thread that
// reads a request takes it; the others stand by without a wake-up per
// request. While the requests are answered quickly, the thread that took one
// comes back before the next is due, so one thread does all the work and no
// request wakes a second thread (a wake-up is most of a quick answer's
// cost). When no thread has waited in the loop for kTakeOver since a request
// was taken (its answer takes long), a standing-by thread keeps watch and
// takes over the waiting, so a slow answer holds up the others for about
// kTakeOver at most, and every thread may be answering at once. The watch
// sleeps until the next request is taken once a whole round of its passes
// quietly. Stop of the listener (any thread) or the caller's stop event ends
// every waiting Next with Cancelled.
//
// The waiting is the reader's event loop (platform/base/event_loop.h), which
// has no thread of its own: the thread that waits runs the loop's round
// itself (EventLoop::RunRound), so a request is read and answered on the
// thread that woke for it. The listener, the stop events, the deadlines'
// timer and the connections are descriptors the reader registers with the
// loop from any thread under keys of its own (EventLoop::AddRawIo); a round
// only collects what was reported, and the thread that ran it handles that
// under the reader's lock. Each connection is registered once for its whole
// life and reported when new bytes come (edge-triggered), also while it is
// out being answered: such a report only marks it, and the give-back reads
// it at once, so giving a connection back costs no system call, the
// answer's thread wakes no one and a Next wakes only when the next request
// comes. One thread reads a connection at a time; a report that comes
// meanwhile makes that thread read again. The deadlines are one timer among
// the loop's descriptors, set to the earliest of them; no wait looks at the
// connections to work out its own. A connection with bytes already read
// ahead (pipelined) is read at once by the next call of Next: the giving
// thread's own, when it is a thread that calls Next (as a server's handler
// thread answering on its own thread is), else any waiting one, woken
// through the loop's Wake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/event_loop.h"
#include "platform/base/unique_fd.h"
#include "platform/base/win_types.h"
#include "platform/pipe/pipe_connection.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/pipe/pipe_result.h"
#include "platform/sync/event.h"

namespace platform {
class Event;
}

namespace platform::pipe {

namespace detail {
enum class FrameRead;
}

struct RequestReaderOptions {
  // How long a connection has, from its accept, to deliver its whole request.
  DWORD readDeadlineMs = 500;
  // Connections being read at once; a new client past this displaces the
  // one that has waited longest without completing its request.
  std::size_t maxConnections = 4096;
  // How long a connection given back may stay quiet before its next request.
  DWORD keptIdleMs = 30000;
  // Threads that call Next at once.
  std::size_t threads = 1;
};

class PipeRequestReader;

// Where answered connections go back to their reader, from any thread. It
// outlives the reader when an answer comes late; once the reader is gone a
// connection given back is closed.
class ConnectionReturn {
 public:
  ConnectionReturn();
  // Gives the connection back to be read for its next request.
  void GiveBack(PipeConnection connection);

 private:
  friend class PipeRequestReader;

  // Guards the three below and the reading state of m_reader.
  std::mutex m_lock;
  std::vector<PipeConnection> m_returned;
  bool m_closed = false;
  PipeRequestReader* m_reader = nullptr;  // while not closed
};

// The reader's mark of one connection's socket in its loop, carried by
// the connection (also while it is out being answered) and changed only
// under the reader's lock.
struct ReadWatch {
  // Its key in the loop, never used again by any reader.
  std::uint64_t key = 0;
  // Registered with the loop (for good: it leaves when the socket closes).
  bool added = false;
  // New bytes were reported while no reader could read them (in hand or
  // out being answered): read again before waiting for another report.
  bool reported = false;
  // The last read filled all its room: more may wait unreported.
  bool maybeMore = false;
};

// One whole request and the connection to answer it on (open, Peer() set).
struct IncomingRequest {
  PipeConnection connection;
  std::string message;
};

class PipeRequestReader : private EventLoop::IoHandler {
 public:
  // How long the waiting may stay without a thread, while a request is
  // being answered, before a thread standing by takes it over.
  static constexpr std::chrono::milliseconds kTakeOver{10};

  // `listener` must be listening and outlive the reader.
  explicit PipeRequestReader(PipeListener& listener, const RequestReaderOptions& options = {});
  // Closes the connections still being read, unanswered.
  ~PipeRequestReader();
  PipeRequestReader(const PipeRequestReader&) = delete;
  PipeRequestReader& operator=(const PipeRequestReader&) = delete;

  // Waits until a request is whole, accepting and reading meanwhile. Ok with
  // `out` filled; Cancelled when `stop` is set or the listener stops;
  // NotConnected when the listener does not listen; IoError when waiting
  // itself fails.
  PipeResult Next(IncomingRequest& out, const Event* stop);

  // Where the caller gives answered connections back; shared, so that a
  // late answer outlives the reader.
  const std::shared_ptr<ConnectionReturn>& Returns() const { return m_returns; }

  // Connections accepted and not yet whole.
  std::size_t Reading() const;
  // Connections closed because their request was not whole in time, too
  // large, or displaced.
  std::uint64_t Dropped() const;

 private:
  friend class ConnectionReturn;

  using Clock = std::chrono::steady_clock;

  struct PendingRead {
    PipeConnection connection;
    FrameDecoder decoder;
    Clock::time_point due;  // max: never
    // Given back after an answer: quiet until its next request, which is
    // then not counted as dropped when it never comes.
    bool kept = false;
    // Its key in the loop.
    std::uint64_t key = 0;
    // Being read by a thread outside the lock: nobody else drops it.
    bool inHand = false;
  };
  using ReadingList = std::list<PendingRead>;

  // The rest run under m_returns->m_lock.
  void AcceptWaiting();
  // Takes in the connections given back with bytes read ahead.
  void TakeReturned();
  // Moves the first request read into `out`; false when there is none.
  bool TakeReady(IncomingRequest& out);
  // Watches the listening socket and the caller's stop event (once each).
  PipeResult WatchListenerAndStop(const Event* stop);
  // Makes room, then keeps the connection to be read; the iterator to it.
  ReadingList::iterator Keep(PipeConnection connection, bool kept);
  // Reads a new or returned connection at once; keeps it when not whole.
  void StartReading(PipeConnection connection, bool kept);
  // Whether a connection given back is this reader's and was out being
  // answered; it is no longer counted as out.
  bool CameBack(const PipeConnection& connection);
  // Counts a connection handed out with its request as out: a report of
  // new bytes for it marks it.
  void SendOut(const PipeConnection& connection);
  // A connection given back (any thread): with nothing to read at once it
  // waits in the loop for its next request; else in the returned list for
  // Next to read it at once.
  void TakeBack(PipeConnection connection);
  // Registers the connection's socket with the loop unless it is there;
  // false when it cannot be watched (it is then dropped by the caller).
  bool Arm(const PendingRead& reading);
  void Forget(ReadingList::iterator it);
  // Reads what the connection has; true when it is finished (whole, or
  // dropped).
  bool ReadSome(PendingRead& reading);
  // What ReadSome does with what one read found.
  bool Settle(PendingRead& reading, detail::FrameRead read);
  // Reads the connection whose wake-up came, outside the lock (`guard`
  // holds it before and after).
  void ReadWoken(ReadingList::iterator it, std::unique_lock<std::mutex>& guard);
  // Brings the timer forward to `due` when it would ring later.
  void ArmTimer(Clock::time_point due);
  // The timer rang: drops the connections past their deadlines and sets it
  // for the earliest left.
  void OnTimer();
  // The loop's round reports a key: kept for the thread that runs the
  // round, which handles it (Dispatch) once the round is over.
  void OnIo(std::uint64_t key, std::uint32_t events) override;
  // Handles the keys one round reported; Cancelled when a stop event was
  // set.
  PipeResult Dispatch(const std::vector<std::uint64_t>& keys, std::unique_lock<std::mutex>& guard);
  // Waits while another thread waits in the loop: as the watch (see the
  // class comment) or, when another keeps it, until called up. Returns when
  // the caller is to look again.
  void StandBy(std::unique_lock<std::mutex>& guard);
  void KeepWatch(std::unique_lock<std::mutex>& guard);
  // A request goes out of Next: the watch is woken when it sleeps deeply,
  // and a thread standing by is called up to keep it when none does.
  void Handed();
  // Wakes one thread standing by, unless each is called up already.
  void CallUp();
  // A thread leaves Next without a request (stopped, failed): the others
  // look at once.
  void LeaveWaiting();

  PipeListener& m_listener;
  const RequestReaderOptions m_options;
  ReadingList m_reading;  // oldest accept first
  std::unordered_map<std::uint64_t, ReadingList::iterator> m_byKey;
  // Connections out with a request (in m_ready or being answered), by key;
  // one closed while out leaves a lapsed entry, cleared in bulk.
  std::unordered_map<std::uint64_t, std::weak_ptr<ReadWatch>> m_out;
  std::size_t m_outSweepAt = 64;
  std::deque<IncomingRequest> m_ready;  // the Next thread's own
  std::uint64_t m_dropped = 0;
  // Run by the thread that waits (see the class comment); its descriptors
  // are raw, with the reader's own keys.
  EventLoop m_loop;
  // The keys the round under way reported; the waiting thread's alone.
  std::vector<std::uint64_t> m_reported;
  int m_watchedStop = -1;  // the caller's stop event among the loop's
  int m_watchedListenFd = -1;
  // Rings at the earliest deadline of the connections being read (at
  // m_timerAt; max: not set). A deadline that goes away leaves it set: it
  // then rings early, once, and is set again. A timer of the reader's own
  // rather than the loop's: a connection given back on another thread
  // brings it forward without waking the waiting thread.
  UniqueFd m_timer;
  Clock::time_point m_timerAt = Clock::time_point::max();
  // The loop and the timer were had.
  bool m_open = false;
  // Several threads: whether one waits in the loop, whether one keeps
  // watch and whether that one sleeps until the next request is taken; the
  // requests taken so far and when the last was (long ago: the waiting is
  // to be taken over at once).
  bool m_waiterIn = false;
  bool m_watchKept = false;
  bool m_watchDeep = false;
  std::uint64_t m_taken = 0;
  Clock::time_point m_takenAt{};
  std::condition_variable m_watchWake;
  std::condition_variable m_calledUp;
  std::size_t m_standing = 0;  // threads waiting to be called up
  std::size_t m_callUps = 0;   // of them, called up and not yet gone
  // Tells a thread that calls Next from one that does not (ids are never
  // used again).
  const std::uint64_t m_id;
  const std::shared_ptr<ConnectionReturn> m_returns;
};

}  // namespace platform::pipe
