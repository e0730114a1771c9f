// Who owns the program side of a relayed connection: the uid that made the
// socket, the process that holds it and that process's executable.
//
// The uid and the socket's inode come from the kernel's sock_diag netlink
// interface, by an exact lookup of the socket's endpoints (with
// /proc/net/tcp[6] as the fallback). When NAT changed the program's source
// port, conntrack's original tuple gives the program's own endpoint. The
// process is found by the inode among the descriptors under /proc/<pid>/fd,
// looking first at the processes in which that uid's sockets were found
// lately: where a look through their descriptors passed the socket before
// its own lookup came (a program under load has many connections waiting
// for theirs), at the descriptors their relayed connections left when they
// closed (lowest first: a new socket takes the lowest free number), where
// their last socket was, then through the descriptors whose holder is not
// known (new numbers, those of closed connections: a busy program's live
// connections cost nothing) and last through all their descriptors (to the
// end: a burst's later sockets are noted on the way). Only when
// none of them holds it are all processes read (that uid's first). Every
// guess is checked against the socket's inode, so a stale one costs a
// readlink and never names a wrong owner. One guess needs no check: a look
// through a held process's descriptors that passed the socket after the
// caller's `heldSince` (for a relayed connection: after it was accepted, so
// after the program's socket connected) saw that process hold it then, which
// is what a readlink now would show; a process that has ended since is found
// anew, as its facts can no longer be read through its handle. A socket that several processes
// share (after fork) is reported for the first one found. The process's
// facts (its program, the uid it acts as) are read once, where it is found.
// A process may let go of the socket while it is looked up (a shell's
// command that shared it ends; a redirection moves it to another
// descriptor): the one found is checked to hold it still, at any
// descriptor, and when it does not, or ends before its facts are read, the
// socket is looked for again (a few times) among the processes sharing it.
// A remembered process is held by its /proc folder (ProcessHandle): its
// descriptors and facts are read through it, two calls for the facts, and
// once it has ended nothing read through it can name its pid's next holder.
//
// Reading descriptors takes time on a busy machine: a relay lists them on a
// thread of its own, never on a loop; a loop only checks the few guesses of
// a known program (CompleteByGuess; see OwnerLookup).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/netfilter/endpoint.h"
#include "platform/process/process_identity.h"

namespace platform::netfilter {

struct SocketOwner {
  // The program's own endpoint: the one asked for, or the one before NAT
  // changed its port.
  Endpoint local;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  // The socket's cookie, as sock_diag reports it; 0 when not known (the
  // socket was found through /proc/net/tcp).
  std::uint64_t cookie = 0;
  pid_t pid = 0;           // 0 when no process holds the socket any more
  std::string executable;  // /proc/<pid>/exe without " (deleted)"; "" when unknown
  int fd = -1;             // the descriptor of `pid` that holds the socket
  // Whether the process's facts (executable, processUid) were read: false
  // when no process holds the socket, or it ended before they were read.
  bool processRead = false;
  // The uid the process acts as (effective), when its status could be read.
  std::optional<std::uint32_t> processUid;
};

// Finds sockets' owners; remembers where each uid's sockets were found, so
// one thread at a time uses a finder.
class SocketOwnerFinder {
 public:
  // How many processes are remembered per uid.
  static constexpr std::size_t kRecentPerUid = 8;
  // How many descriptors of closed connections a process keeps to try
  // first, and after how many lookups that did not find a socket there one
  // is forgotten (another file took the number).
  static constexpr std::size_t kClosedPerProcess = 8;
  static constexpr int kClosedMisses = 4;
  // How often looks may meet a socket that was let go before its number
  // counts as known again (a program that keeps a socket after its
  // connection ended).
  static constexpr int kLetGoLooks = 8;
  // How many descriptors' sockets a process remembers: more than a busy
  // program's connections (wrk's 1,024, a browser's hundreds), or a burst's
  // sockets are forgotten while they are looked up and every lookup reads
  // the descriptors again.
  static constexpr std::size_t kFoundPerProcess = 8192;

  // `proc_root` lets tests point at a made-up /proc.
  explicit SocketOwnerFinder(std::filesystem::path proc_root = "/proc") : m_procRoot(std::move(proc_root)) {}

  // The owner of the TCP socket whose own endpoint is `local` and whose peer
  // is `remote` (for a redirected connection: the relay's peer, and the
  // original destination; `relay_local`, the relay's own endpoint, lets
  // conntrack find a connection whose source NAT changed). None when no such
  // socket exists any more.
  // `heldSince`: see above (the epoch: every guess is checked).
  using Clock = std::chrono::steady_clock;
  std::optional<SocketOwner> Find(const Endpoint& local, const Endpoint& remote, const Endpoint& relay_local = {},
                                  Clock::time_point heldSince = {});
  // Find's first half: the socket's uid, inode and cookie (and its own
  // endpoint), with no process looked for; Complete is the second.
  std::optional<SocketOwner> Locate(const Endpoint& local, const Endpoint& remote, const Endpoint& relay_local = {});

  // Fills the process and executable of `owner`, whose uid and inode are
  // known. `guessed`: CompleteByGuess was tried for it just before, so
  // the guesses it read are not read again (those a look passed since are).
  void Complete(SocketOwner& owner, Clock::time_point heldSince = {}, bool guessed = false);
  // As Complete, reading only the likely descriptors of the processes where
  // the uid's sockets were found lately (never a descriptor folder's
  // listing): a few system calls, cheap enough for a relay loop. Every
  // guess is checked as Complete checks it. False, with `owner` as it was,
  // when no guess names the socket or the process found ends before its
  // facts are read: Complete then looks further.
  bool CompleteByGuess(SocketOwner& owner, Clock::time_point heldSince = {});

  // CompleteByGuess in two steps, for a finder that threads take in turn:
  // the guess, with the finder (`owner` gets the pid and descriptor, and
  // `handle` the process held, none where it is read by path; pid 0 for a
  // closing socket; false as CompleteByGuess), then the facts, without it
  // (reads nothing of the finder's: only through `handle` or by pid).
  using HeldProcess = std::shared_ptr<const platform::process::ProcessHandle>;
  // The facts through a held process may be those a read for another
  // connection took, when that read began after `heldSince` (this one's
  // accept): they are as fresh as a read of its own would be, once the
  // process is known to have run after that read. `seenRunning`, when
  // given, gets a moment the guess saw the process run (it read the
  // descriptor through the held process's folder at or after it; the epoch
  // when it did not), which ReadFactsThrough takes as that proof
  // (ProcessHandle::ReadIdentitySince).
  bool GuessHolder(SocketOwner& owner, Clock::time_point heldSince, HeldProcess& handle,
                   Clock::time_point* seenRunning = nullptr);
  bool ReadFactsThrough(SocketOwner& owner, const HeldProcess& handle, Clock::time_point heldSince = {},
                        Clock::time_point seenRunning = {}) const;

  // The process holding the socket `inode`, preferring processes of `uid`;
  // 0 when none does. `fd`, when given, gets the descriptor (-1 with 0).
  // `trusted`, when given, says whether the answer is a noted one taken
  // without a check (held since `heldSince`).
  pid_t FindPidOfSocket(std::uint64_t inode, std::uint32_t uid, int* fd = nullptr, Clock::time_point heldSince = {},
                        bool* trusted = nullptr);

  // A relayed connection of `pid` (a process of `uid` where a socket was
  // found) closed, and its socket `inode` was at descriptor `fd`: the
  // process's next socket mostly takes that number again. `programEnded`:
  // the program's own end came (it closed the socket, or shut it down),
  // not only the server's; such numbers are tried before those whose
  // program may hold the old socket still. Ignored for a process not
  // remembered, and when a later socket was found at `fd` already (the
  // note came after the number was taken again).
  void NoteClosed(std::uint32_t uid, pid_t pid, int fd, std::uint64_t inode, bool programEnded = true);

  // How many lookups had to read every process's descriptors.
  std::uint64_t full_scans() const { return m_fullScans; }
  // How many descriptor links were read, in all.
  std::uint64_t links_read() const { return m_linksRead; }
  // How many lookups took a noted socket without reading its link.
  std::uint64_t trusted_hits() const { return m_trustedHits; }

  // For tests: called where the process found may change under the lookup
  // (move the socket to another descriptor, exec, end): after a look
  // through every process found it (kScanned), and before its facts are
  // read (kHeld).
  enum class Step { kScanned, kHeld };
  void SetStepHookForTesting(std::function<void(Step, pid_t)> hook) { m_stepHook = std::move(hook); }

 private:
  struct Closed {
    int fd = -1;
    int misses = 0;
    std::uint64_t inode = 0;  // the socket that was there
    // The program let go of it (its end reached the relay): free, or taken
    // by its next socket. Otherwise only the server's end was told, and the
    // program mostly holds the old socket there still.
    bool letGo = false;
    // When a look that found the number free, or its old socket still
    // there, began (see RuledOut).
    Clock::time_point stillAt;
  };
  // A process where a uid's socket was found, at which descriptor, and the
  // descriptors its connections left free (ascending).
  struct Seen {
    pid_t pid = 0;
    int fd = -1;
    // When a look that found the socket found at `fd` still there began.
    Clock::time_point fdStillAt;
    std::vector<Closed> closed;
    // What each descriptor held when last read or found (0: not a
    // socket), as long as no close of it was noted (bounded).
    std::unordered_map<int, std::uint64_t> found;
    // Descriptors whose socket the relay said the process lets go (a
    // close noted): the socket there, and how often a look met it there
    // since. A look that meets it does not count the number as known: the
    // program mostly closes it soon, and its next socket takes the number
    // while the note of the close it made is still on its way.
    struct LetGo {
      std::uint64_t inode = 0;
      int met = 0;
    };
    std::unordered_map<int, LetGo> letGo;
    // Sockets passed by a look through the descriptors before their own
    // lookup came: inode -> descriptor, and when that look began
    // (bounded).
    struct Passed {
      int fd = -1;
      Clock::time_point at;
    };
    std::unordered_map<std::uint64_t, Passed> passed;
    // The process itself; none where it could not be held (its files are
    // then read by path).
    HeldProcess handle;
  };

  // The target of the link `name` under `dirFd`, in `target`; empty when
  // it cannot be read.
  std::string_view ReadLink(int dirFd, const char* name, char (&target)[64]);
  // The link of descriptor `fd` of the remembered process.
  std::string_view ReadDescriptor(const Seen& seen, int fd, char (&target)[64]);
  // The first of the process's guesses (where a look through its
  // descriptors passed socket `inode`, its closed descriptors, then where
  // its last socket was) that is `link`; -1 when none is. `trusted` is set when the first guess is taken unchecked.
  // `seenRunning`: with a guess that names it through the held process, a
  // moment at or before that process's descriptor was read.
  int GuessDescriptor(Seen& seen, std::uint64_t inode, const std::string& link, Clock::time_point heldSince,
                      bool& trusted, Clock::time_point& seenRunning, bool passedOnly = false);
  // The first of the process's closed descriptors whose program let go of
  // it (or, with `letGo` false, whose server's end alone was told) that is
  // `link`; -1 when none is.
  int GuessClosed(Seen& seen, const std::string& link, bool letGo, Clock::time_point at,
                  Clock::time_point heldSince);
  // A socket made before `heldSince` (a connection's is made before its
  // accept) is not at a number that a look begun at `lookAt`, at or after
  // that, found free or holding another socket: it could come there only
  // by a move (dup2), which the listing of the descriptors still finds. No
  // guess is taken unchecked by this; it only spares a readlink.
  static bool RuledOut(Clock::time_point lookAt, Clock::time_point heldSince) {
    return heldSince != Clock::time_point{} && lookAt >= heldSince;
  }
  // FindPidOfSocket; `guessed`: only the passed sockets are guessed.
  // `seenRunning`, when given, gets a moment at or before which the held
  // process found was seen running (the epoch when it was not held).
  pid_t FindPid(std::uint64_t inode, std::uint32_t uid, int* fd, Clock::time_point heldSince, bool* trusted,
                bool guessed, Clock::time_point* seenRunning);
  // The first remembered process of `uid` whose guesses name the socket,
  // with `fd`; 0 (and fd -1) when none does.
  pid_t GuessPid(std::uint64_t inode, std::uint32_t uid, const std::string& link, Clock::time_point heldSince,
                 int& fd, bool& trusted, Clock::time_point& seenRunning, bool passedOnly = false);
  // The first remembered process of `uid` that a look through its
  // descriptors finds holding `link`, with `fd`; 0 (and fd -1) when none.
  pid_t ScanRecent(std::uint32_t uid, const std::string& link, int& fd, Clock::time_point& seenRunning);
  static constexpr int kProcessGone = -2;
  // How often a socket is looked for through every process, and its
  // holder's facts read, when the process found lets go of it (ends, or
  // moves it) meanwhile.
  static constexpr int kLooks = 3;
  // The descriptor of `pid` that is `link`, by reading them all; -1 when
  // the process holds no such descriptor, kProcessGone when there is no
  // such process. With `seen` (the
  // process is remembered), every socket of the listing is noted, also past
  // `link`: a burst's later sockets are asked for next. `unknownOnly`
  // (with `seen`): the numbers `seen.found` knows are not read.
  int ScanDescriptors(pid_t pid, const std::string& link, Seen* seen, bool unknownOnly = false);
  // Descriptor `fd` of a remembered process is `text`, seen by a look that
  // began `at`: a socket not met there before is where its own lookup,
  // which mostly follows, reads first.
  void NoteSocketSeen(Seen& seen, int fd, std::string_view text, Clock::time_point at);
  // `fd` is tried first by the process's next lookups (those the program
  // let go of before the others, each ascending; bounded).
  void AddGuess(Seen& seen, int fd, std::uint64_t inode, bool letGo);
  pid_t ScanAll(const std::string& link, std::uint32_t uid, int& fd);
  // Reads the process's facts into `owner`; false when it has ended.
  bool ReadFacts(SocketOwner& owner, Clock::time_point heldSince, Clock::time_point seenRunning);
  // The process that a look by path found holding `link` at `fd`, held
  // now; false when the pid names another process by then (or none).
  // `fd` becomes the descriptor the held process has the socket at.
  bool Hold(pid_t pid, int& fd, const std::string& link, HeldProcess& handle);
  bool StepHook() const { return static_cast<bool>(m_stepHook); }
  void Remember(std::uint32_t uid, pid_t pid, int fd, std::uint64_t inode, HeldProcess handle);

  std::filesystem::path m_procRoot;
  std::unordered_map<std::uint32_t, std::vector<Seen>> m_recent;  // most recent first
  std::uint64_t m_fullScans = 0;
  std::uint64_t m_linksRead = 0;
  std::uint64_t m_trustedHits = 0;
  std::function<void(Step, pid_t)> m_stepHook;
};

// The uid and inode of the socket by sock_diag; none when the lookup fails or
// finds nothing.
std::optional<SocketOwner> LookupSocketBySockDiag(const Endpoint& local, const Endpoint& remote);

// One socket to look up: its own endpoint and its peer.
struct SockDiagQuestion {
  Endpoint local;
  Endpoint remote;
};
// LookupSocketBySockDiag for each of `questions`, into the answer of the
// same index (`answers` holds at least as many): one netlink exchange for
// up to 32 of them, a send and mostly a single read, where each alone
// costs a send and a read.
void LookupSocketsBySockDiag(std::span<const SockDiagQuestion> questions,
                             std::span<std::optional<SocketOwner>> answers);

}  // namespace platform::netfilter
