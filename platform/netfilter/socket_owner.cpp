#include "platform/netfilter/socket_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "platform/base/read_file.h"
#include "platform/base/unique_fd.h"
#include "platform/netfilter/conntrack.h"
#include "platform/netfilter/proc_net_tcp.h"
#include "platform/process/process_identity.h"

namespace platform::netfilter {
namespace {

std::optional<pid_t> ParsePid(const char* name) {
  if (*name == '\0') return std::nullopt;
  long value = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + (*p - '0');
    if (value > 0x7fffffff) return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

// The inode of a descriptor link "socket:[<inode>]"; 0 for any other.
std::uint64_t SocketInodeOf(std::string_view text) {
  constexpr std::string_view kSocket = "socket:[";
  if (!text.starts_with(kSocket) || !text.ends_with(']')) return 0;
  std::uint64_t inode = 0;
  for (char c : text.substr(kSocket.size(), text.size() - kSocket.size() - 1)) {
    if (c < '0' || c > '9') return 0;
    inode = inode * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return inode;
}

// The link of a socket's descriptor under /proc/<pid>/fd.
std::string SocketLinkOf(std::uint64_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

}  // namespace

namespace {

// Each thread keeps its netlink socket: making and closing one cost about as
// much as the lookup itself. Replies carry the question's sequence number,
// so a late reply to an earlier question that timed out is passed over.
struct DiagSocket {
  UniqueFd fd;
  std::uint32_t seq = 0;
};

DiagSocket* ThreadDiagSocket() {
  thread_local DiagSocket diag;
  if (!diag.fd.Valid()) {
    diag.fd.Reset(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.fd.Valid()) return nullptr;
    // The kernel answers at once; the timeout only guards against a kernel
    // that never does.
    timeval timeout{1, 0};
    setsockopt(diag.fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  return &diag;
}

}  // namespace

namespace {

// One question's message: an exact lookup ("src" is the socket's own side).
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

void FillDiagRequest(DiagRequest& message, std::uint32_t seq, const SockDiagQuestion& question) {
  message = DiagRequest{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = static_cast<std::uint8_t>(question.local.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(question.local.port);
  message.request.id.idiag_dport = htons(question.remote.port);
  const std::size_t address_size = question.local.is_v4() ? 4 : 16;
  std::memcpy(message.request.id.idiag_src, question.local.address.data(), address_size);
  std::memcpy(message.request.id.idiag_dst, question.remote.address.data(), address_size);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

bool Askable(const SockDiagQuestion& question) {
  return question.local.family == question.remote.family && (question.local.is_v4() || question.local.is_v6());
}

// Questions asked in one message at most. Every answer is queued on the
// socket before the send returns, so the socket's receive buffer must hold
// them all: a few hundred bytes each, far below its default size.
constexpr std::size_t kDiagBatch = 32;
// Room for one answer: the header and inet_diag_msg are all that is read;
// a longer answer is cut (MSG_TRUNC) without harm.
constexpr std::size_t kDiagAnswerRoom = 256;

// Takes the answers in `datagram` to questions `base` .. `base + count`;
// returns how many it answered. `cut`: the datagram was longer than the
// `total` bytes kept (its last message lacks attributes that are not read).
std::size_t TakeDiagAnswers(const char* datagram, std::size_t total, bool cut, std::uint32_t base, std::size_t count,
                            std::span<const SockDiagQuestion> questions,
                            std::span<std::optional<SocketOwner>> answers, std::span<bool> answered) {
  std::size_t taken = 0;
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= total) {
    nlmsghdr header;
    std::memcpy(&header, datagram + offset, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr)) break;
    std::size_t length = header.nlmsg_len;
    if (length > total - offset) {
      if (!cut) break;
      length = total - offset;
    }
    // A late answer to a question of an exchange that gave up has another
    // sequence number and is passed over.
    const std::uint32_t index = header.nlmsg_seq - base;
    if (index < count && !answered[index]) {
      answered[index] = true;
      ++taken;
      // NLMSG_ERROR (no such socket) or anything else: the answer is no.
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && length >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        inet_diag_msg reply;
        std::memcpy(&reply, datagram + offset + NLMSG_HDRLEN, sizeof reply);
        SocketOwner& owner = answers[index].emplace();
        owner.local = questions[index].local;
        owner.uid = reply.idiag_uid;
        owner.inode = reply.idiag_inode;
        owner.cookie = static_cast<std::uint64_t>(reply.id.idiag_cookie[0]) |
                       static_cast<std::uint64_t>(reply.id.idiag_cookie[1]) << 32;
      }
    }
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
  return taken;
}

// One exchange for at most kDiagBatch questions: one send of them all, and
// mostly one read of every answer.
void ExchangeDiagBatch(DiagSocket& diag, std::span<const SockDiagQuestion> questions,
                       std::span<std::optional<SocketOwner>> answers) {
  const std::size_t count = questions.size();
  DiagRequest messages[kDiagBatch];
  const std::uint32_t base = diag.seq + 1;
  diag.seq += static_cast<std::uint32_t>(count);
  bool answered[kDiagBatch] = {};
  std::size_t asked = 0;
  std::size_t left = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!Askable(questions[i])) {
      answered[i] = true;
      continue;
    }
    FillDiagRequest(messages[asked++], base + static_cast<std::uint32_t>(i), questions[i]);
    ++left;
  }
  if (asked == 0) return;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag.fd.Get(), messages, asked * sizeof(DiagRequest), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    diag.fd.Reset();
    return;
  }
  alignas(nlmsghdr) char room[kDiagBatch][kDiagAnswerRoom];
  iovec vectors[kDiagBatch];
  mmsghdr headers[kDiagBatch];
  // The kernel answers within the send, so only the first read waits (for
  // a kernel that never answers, up to the socket's timeout); a read that
  // then finds nothing more means the answers left were lost.
  int flags = MSG_WAITFORONE;
  while (left > 0) {
    const std::size_t slots = std::min(left, kDiagBatch);
    for (std::size_t i = 0; i < slots; ++i) {
      vectors[i] = iovec{room[i], kDiagAnswerRoom};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(diag.fd.Get(), headers, static_cast<unsigned>(slots), flags, nullptr);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // No answer in time: a fresh socket for the next question.
      if (flags == MSG_WAITFORONE) diag.fd.Reset();
      return;
    }
    flags = MSG_DONTWAIT;
    for (int i = 0; i < n; ++i) {
      const std::size_t length = std::min<std::size_t>(headers[i].msg_len, kDiagAnswerRoom);
      const bool cut = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      left -= std::min(left, TakeDiagAnswers(room[i], length, cut, base, count, questions, answers, {answered, count}));
    }
  }
}

}  // namespace

void LookupSocketsBySockDiag(std::span<const SockDiagQuestion> questions,
                             std::span<std::optional<SocketOwner>> answers) {
  for (auto& answer : answers.first(questions.size())) answer.reset();
  DiagSocket* diag = ThreadDiagSocket();
  for (std::size_t at = 0; at < questions.size() && diag != nullptr; at += kDiagBatch) {
    const std::size_t count = std::min(kDiagBatch, questions.size() - at);
    ExchangeDiagBatch(*diag, questions.subspan(at, count), answers.subspan(at, count));
    if (!diag->fd.Valid()) diag = ThreadDiagSocket();
  }
}

std::optional<SocketOwner> LookupSocketBySockDiag(const Endpoint& local, const Endpoint& remote) {
  const SockDiagQuestion question{local, remote};
  std::optional<SocketOwner> answer;
  LookupSocketsBySockDiag({&question, 1}, {&answer, 1});
  return answer;
}

std::optional<SocketOwner> SocketOwnerFinder::Find(const Endpoint& local, const Endpoint& remote,
                                                   const Endpoint& relay_local, Clock::time_point heldSince) {
  std::optional<SocketOwner> owner = Locate(local, remote, relay_local);
  if (owner) Complete(*owner, heldSince);
  return owner;
}

std::optional<SocketOwner> SocketOwnerFinder::Locate(const Endpoint& local, const Endpoint& remote,
                                                     const Endpoint& relay_local) {
  std::optional<SocketOwner> owner = LookupSocketBySockDiag(local, remote);
  if (!owner && !relay_local.empty()) {
    // NAT may have given the program's connection another source port on
    // its way to the relay; conntrack knows the one the program used.
    const auto original = OriginalTupleByReply(relay_local, local, m_procRoot);
    if (original && original->source != local && original->destination == remote) {
      owner = LookupSocketBySockDiag(original->source, remote);
      if (owner) owner->local = original->source;
    }
  }
  if (!owner) {
    const auto table = ReadFileToString(m_procRoot / "net" / (local.is_v6() ? "tcp6" : "tcp")).value_or("");
    const auto row = FindProcNetTcpRow(table, local.family, local, remote);
    if (!row) return std::nullopt;
    owner = SocketOwner{};
    owner->local = local;
    owner->uid = row->uid;
    owner->inode = row->inode;
  }
  if (owner->local.empty()) owner->local = local;
  return owner;
}

void SocketOwnerFinder::Complete(SocketOwner& owner, Clock::time_point heldSince, bool guessed) {
  // inode 0: the socket is closing and no process holds it.
  Clock::time_point seenRunning;
  if (owner.inode != 0) {
    owner.pid = FindPid(owner.inode, owner.uid, &owner.fd, heldSince, nullptr, guessed, &seenRunning);
  }
  for (int look = 1; owner.pid != 0; ++look) {
    if (StepHook()) m_stepHook(Step::kHeld, owner.pid);
    if (ReadFacts(owner, heldSince, seenRunning)) return;
    seenRunning = {};
    // The process that held the socket ended before its facts were read (a
    // child that shared it, such as a shell's command, exits): another may
    // hold the socket still, and is looked for with every guess checked. A
    // pid whose process has ended names nobody, and never its next holder.
    owner.pid = look < kLooks ? FindPidOfSocket(owner.inode, owner.uid, &owner.fd) : 0;
  }
  owner.fd = -1;
}

bool SocketOwnerFinder::ReadFacts(SocketOwner& owner, Clock::time_point heldSince, Clock::time_point seenRunning) {
  // The process found is the most recent of its uid's, mostly held.
  const auto recent = m_recent.find(owner.uid);
  if (recent != m_recent.end() && !recent->second.empty() && recent->second.front().pid == owner.pid) {
    return ReadFactsThrough(owner, recent->second.front().handle, heldSince, seenRunning);
  }
  return ReadFactsThrough(owner, nullptr);
}

bool SocketOwnerFinder::ReadFactsThrough(SocketOwner& owner, const HeldProcess& handle, Clock::time_point heldSince,
                                         Clock::time_point seenRunning) const {
  // Read here, once: the engine and the core take them from the connection
  // and read nothing about the process again.
  const auto identity = handle ? handle->ReadIdentitySince(heldSince, seenRunning)
                               : platform::process::ReadProcessIdentity(m_procRoot,
                                                                         static_cast<std::uint32_t>(owner.pid));
  if (!identity) return false;
  owner.executable = identity->executable.native();
  owner.processUid = identity->uid;
  owner.processRead = true;
  return true;
}

std::string_view SocketOwnerFinder::ReadLink(int dirFd, const char* name, char (&target)[64]) {
  ++m_linksRead;
  const ssize_t n = readlinkat(dirFd, name, target, sizeof target);
  return n > 0 ? std::string_view(target, static_cast<std::size_t>(n)) : std::string_view();
}

std::string_view SocketOwnerFinder::ReadDescriptor(const Seen& seen, int fd, char (&target)[64]) {
  if (seen.handle) {
    char name[16];
    const auto end = std::to_chars(name, name + sizeof name - 1, fd).ptr;
    *end = '\0';
    return ReadLink(seen.handle->DescriptorFolder(), name, target);
  }
  const std::string path = (m_procRoot / std::to_string(seen.pid) / "fd" / std::to_string(fd)).native();
  return ReadLink(AT_FDCWD, path.c_str(), target);
}

int SocketOwnerFinder::GuessDescriptor(Seen& seen, std::uint64_t inode, const std::string& link,
                                       Clock::time_point heldSince, bool& trusted, Clock::time_point& seenRunning,
                                       bool passedOnly) {
  char target[64];
  // Before any link is read: a descriptor read through the held process's
  // folder at or after this moment saw it run then.
  const Clock::time_point at = Clock::now();
  const auto hit = [&](int fd, Clock::time_point readFrom) {
    if (seen.handle) seenRunning = readFrom;
    return fd;
  };
  if (const auto passed = seen.passed.find(inode); passed != seen.passed.end()) {
    const Seen::Passed noted = passed->second;
    seen.passed.erase(passed);
    // Seen held by this very process (its handle) after the connection was
    // made: a readlink now would tell no more. That look read the link at
    // or after the moment it began.
    if (heldSince != Clock::time_point{} && noted.at >= heldSince && seen.handle) {
      ++m_trustedHits;
      trusted = true;
      return hit(noted.fd, noted.at);
    }
    if (ReadDescriptor(seen, noted.fd, target) == link) return hit(noted.fd, at);
  }
  if (passedOnly) return -1;
  // The numbers the program let go of first: a number whose old socket the
  // program still holds costs a readlink in vain.
  for (const bool letGo : {true, false}) {
    if (const int fd = GuessClosed(seen, link, letGo, at, heldSince); fd >= 0) return hit(fd, at);
  }
  // A program that opens a connection after another without closing any
  // mostly gets the number after, or the one it had.
  if (seen.fd >= 0 && !RuledOut(seen.fdStillAt, heldSince)) {
    const std::string_view text = ReadDescriptor(seen, seen.fd, target);
    if (text == link) return hit(seen.fd, at);
    // Closed, or the process is gone: not worth a readlink again.
    if (text.empty()) seen.fd = -1;
    const auto last = seen.found.find(seen.fd);
    if (last != seen.found.end() && last->second != 0 && last->second == SocketInodeOf(text)) seen.fdStillAt = at;
  }
  return -1;
}

int SocketOwnerFinder::GuessClosed(Seen& seen, const std::string& link, bool letGo, Clock::time_point at,
                                   Clock::time_point heldSince) {
  char target[64];
  for (auto it = seen.closed.begin(); it != seen.closed.end();) {
    if (it->letGo != letGo || RuledOut(it->stillAt, heldSince)) {
      ++it;
      continue;
    }
    const int fd = it->fd;
    const std::string_view text = ReadDescriptor(seen, fd, target);
    if (text == link) {
      seen.closed.erase(it);
      return fd;
    }
    // Another new socket took the number: no guess for anyone else any
    // more, and that socket's own lookup, which mostly follows, finds it
    // passed here.
    const std::uint64_t other = SocketInodeOf(text);
    if (other != 0 && other != it->inode) {
      NoteSocketSeen(seen, fd, text, at);
      it = seen.closed.erase(it);
      continue;
    }
    // Free, or the old socket (or another file) still there.
    it->stillAt = at;
    if (++it->misses >= kClosedMisses) {
      it = seen.closed.erase(it);
    } else {
      ++it;
    }
  }
  return -1;
}

int SocketOwnerFinder::ScanDescriptors(pid_t pid, const std::string& link, Seen* seen, bool unknownOnly) {
  DIR* dir = nullptr;
  if (seen != nullptr && seen->handle) {
    // The held process's own folder: once it has ended, its pid's next
    // holder is not read in its place.
    UniqueFd fd(openat(seen->handle->DescriptorFolder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? kProcessGone : -1;
    dir = fdopendir(fd.Get());
    if (dir != nullptr) {
      static_cast<void>(fd.Release());  // the listing owns it now
    } else {
      const int error = errno;
      fd.Reset();
      errno = error;
    }
  } else {
    dir = opendir((m_procRoot / std::to_string(pid) / "fd").c_str());
  }
  if (dir == nullptr) return errno == ENOENT ? kProcessGone : -1;
  int found = -1;
  char target[64];
  const Clock::time_point at = Clock::now();
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      // The kernel fails the listing of a process that has ended.
      if (errno == ENOENT && found < 0) found = kProcessGone;
      break;
    }
    const auto fd = ParsePid(entry->d_name);
    if (!fd) continue;
    if (unknownOnly && seen->found.contains(*fd)) continue;
    const std::string_view text = ReadLink(dirfd(dir), entry->d_name, target);
    if (text == link) {
      found = *fd;
      // The rest of a remembered process's listing is read for its later
      // sockets, whose lookups mostly wait behind this one.
      if (seen == nullptr) break;
      continue;
    }
    if (seen != nullptr) NoteSocketSeen(*seen, *fd, text, at);
  }
  closedir(dir);
  return found;
}

void SocketOwnerFinder::NoteSocketSeen(Seen& seen, int fd, std::string_view text, Clock::time_point at) {
  // Closed as it was read: nothing is known of the number.
  if (text.empty()) {
    seen.found.erase(fd);
    return;
  }
  const std::uint64_t inode = SocketInodeOf(text);  // 0: not a socket
  if (const auto let = seen.letGo.find(fd); let != seen.letGo.end()) {
    // Still the socket that was let go: the number stays unknown, so that
    // a look for a new socket reads it again (a few times).
    const bool same = let->second.inode == inode;
    if (same && ++let->second.met < kLetGoLooks) return;
    seen.letGo.erase(let);
    if (same) {
      if (seen.found.size() >= kFoundPerProcess) seen.found.clear();
      seen.found[fd] = inode;
      return;
    }
  }
  const auto known = seen.found.find(fd);
  if (known != seen.found.end() && known->second == inode) return;
  // A socket of the process not met at this number before: mostly a new
  // connection whose lookup is on its way (a program under load has many
  // waiting), which then reads this number first.
  if (seen.found.size() >= kFoundPerProcess) seen.found.clear();
  seen.found[fd] = inode;
  if (inode == 0) return;
  if (seen.passed.size() >= kFoundPerProcess) seen.passed.clear();
  seen.passed[inode] = Seen::Passed{fd, at};
}

void SocketOwnerFinder::AddGuess(Seen& seen, int fd, std::uint64_t inode, bool letGo) {
  auto& closed = seen.closed;
  const auto at =
      std::lower_bound(closed.begin(), closed.end(), fd, [](const Closed& c, int value) { return c.fd < value; });
  if (at != closed.end() && at->fd == fd) {
    // The program's end after the server's: the same socket, free now.
    at->letGo = letGo || (at->letGo && at->inode == inode);
    at->misses = 0;
    at->inode = inode;
    at->stillAt = {};
    return;
  }
  closed.insert(at, Closed{fd, 0, inode, letGo, {}});
  if (closed.size() <= kClosedPerProcess) return;
  // The lowest numbers are the ones taken next; a number the program may
  // still hold goes before one it let go of.
  const auto held = std::find_if(closed.rbegin(), closed.rend(), [](const Closed& c) { return !c.letGo; });
  closed.erase(held != closed.rend() ? std::prev(held.base()) : std::prev(closed.end()));
}

bool SocketOwnerFinder::Hold(pid_t pid, int& fd, const std::string& link, HeldProcess& handle) {
  int error = 0;
  auto opened = platform::process::ProcessHandle::Open(m_procRoot, static_cast<std::uint32_t>(pid), &error);
  // Not to be held (out of descriptors, say): read by path, as found.
  if (!opened) return error != ENOENT;
  handle = std::make_shared<const platform::process::ProcessHandle>(std::move(*opened));
  // The pid may have gone to another process since the look by path: the
  // held one must hold the socket. It may hold it at another descriptor by
  // now: a shell moves it for one command's redirection (printf >&3 has it
  // at 1 until the command ends), a program dup2()s it into place.
  Seen probe;
  probe.pid = pid;
  probe.handle = std::move(handle);
  char target[64];
  if (ReadDescriptor(probe, fd, target) != link) {
    const int moved = ScanDescriptors(pid, link, &probe);
    if (moved < 0) return false;
    fd = moved;
  }
  handle = std::move(probe.handle);
  return true;
}

void SocketOwnerFinder::Remember(std::uint32_t uid, pid_t pid, int fd, std::uint64_t inode, HeldProcess handle) {
  std::vector<Seen>& recent = m_recent[uid];
  const auto it = std::find_if(recent.begin(), recent.end(), [&](const Seen& s) { return s.pid == pid; });
  Seen seen;
  if (it != recent.end()) {
    seen = std::move(*it);
    recent.erase(it);
  }
  // Found by a look by path: a process held before under this pid has
  // ended (it did not hold the socket), and this one takes its place. What
  // was noted of the earlier one goes with it: a socket passed there names
  // that process, never this one.
  if (handle) {
    seen.handle = std::move(handle);
    seen.passed.clear();
    seen.found.clear();
    seen.letGo.clear();
    seen.closed.clear();
  }
  seen.pid = pid;
  seen.fd = fd;
  seen.fdStillAt = {};
  // That number holds a live socket now.
  std::erase_if(seen.closed, [fd](const Closed& c) { return c.fd == fd; });
  if (fd >= 0) {
    if (seen.found.size() >= kFoundPerProcess) seen.found.clear();
    seen.found[fd] = inode;
    seen.letGo.erase(fd);
  }
  recent.insert(recent.begin(), std::move(seen));
  if (recent.size() > kRecentPerUid) recent.resize(kRecentPerUid);
}

void SocketOwnerFinder::NoteClosed(std::uint32_t uid, pid_t pid, int fd, std::uint64_t inode, bool programEnded) {
  if (fd < 0) return;
  const auto recent = m_recent.find(uid);
  if (recent == m_recent.end()) return;
  for (Seen& seen : recent->second) {
    if (seen.pid != pid) continue;
    // The relay hears of a close after the program may have opened its
    // next socket at that number, and that one may have been found there
    // already: such a note would only cost a readlink per lookup.
    const auto holder = seen.found.find(fd);
    if (holder == seen.found.end() || holder->second != inode) {
      // The program's end after the server's was told: the number is free
      // now, unless a look met another socket there since.
      const auto let = seen.letGo.find(fd);
      if (programEnded && let != seen.letGo.end() && let->second.inode == inode) AddGuess(seen, fd, inode, true);
      return;
    }
    // The number is free, or soon will be: a look that skips the numbers
    // known to hold a live socket reads it again.
    seen.found.erase(holder);
    AddGuess(seen, fd, inode, programEnded);
    if (seen.letGo.size() >= kFoundPerProcess) seen.letGo.clear();
    seen.letGo[fd] = Seen::LetGo{inode, 0};
    return;
  }
}

pid_t SocketOwnerFinder::FindPidOfSocket(std::uint64_t inode, std::uint32_t uid, int* fdOut,
                                         Clock::time_point heldSince, bool* trustedOut) {
  return FindPid(inode, uid, fdOut, heldSince, trustedOut, false, nullptr);
}

pid_t SocketOwnerFinder::FindPid(std::uint64_t inode, std::uint32_t uid, int* fdOut, Clock::time_point heldSince,
                                 bool* trustedOut, bool guessed, Clock::time_point* seenRunningOut) {
  const std::string link = SocketLinkOf(inode);
  int fd = -1;
  bool trusted = false;
  // A user's connections come from a few programs, which keep opening
  // them: those processes are asked first, by their likely descriptors,
  // then by all of theirs.
  Clock::time_point seenRunning;
  pid_t found = GuessPid(inode, uid, link, heldSince, fd, trusted, seenRunning, guessed);
  if (found == 0) found = ScanRecent(uid, link, fd, seenRunning);
  HeldProcess held;
  // A process held anew has no facts read before.
  for (int look = 1; found == 0 && look <= kLooks; ++look) {
    found = ScanAll(link, uid, fd);
    if (found == 0) break;
    if (StepHook()) m_stepHook(Step::kScanned, found);
    // The process let go of the socket as it was read (it ended, or its
    // pid went to another): another process may share it still.
    if (!Hold(found, fd, link, held)) found = 0;
  }
  if (found != 0) Remember(uid, found, fd, inode, std::move(held));
  if (fdOut != nullptr) *fdOut = found != 0 ? fd : -1;
  if (trustedOut != nullptr) *trustedOut = found != 0 && trusted;
  if (seenRunningOut != nullptr) *seenRunningOut = found != 0 ? seenRunning : Clock::time_point{};
  return found;
}

bool SocketOwnerFinder::CompleteByGuess(SocketOwner& owner, Clock::time_point heldSince) {
  SocketOwner found = owner;
  HeldProcess handle;
  Clock::time_point seenRunning;
  if (!GuessHolder(found, heldSince, handle, &seenRunning)) return false;
  if (found.pid != 0) {
    if (StepHook()) m_stepHook(Step::kHeld, found.pid);
    // Ended before its facts were read: another process may share the
    // socket, which only a look through the descriptors finds.
    if (!ReadFactsThrough(found, handle, heldSince, seenRunning)) return false;
  }
  owner = std::move(found);
  return true;
}

bool SocketOwnerFinder::GuessHolder(SocketOwner& owner, Clock::time_point heldSince, HeldProcess& handle,
                                    Clock::time_point* seenRunning) {
  owner.fd = -1;
  // No process holds a closing socket: nothing to read.
  if (owner.inode == 0) return true;
  bool trusted = false;
  Clock::time_point seen;
  const pid_t pid =
      GuessPid(owner.inode, owner.uid, SocketLinkOf(owner.inode), heldSince, owner.fd, trusted, seen);
  if (pid == 0) return false;
  owner.pid = pid;
  Remember(owner.uid, pid, owner.fd, owner.inode, nullptr);
  handle = m_recent[owner.uid].front().handle;
  if (seenRunning != nullptr) *seenRunning = seen;
  return true;
}

pid_t SocketOwnerFinder::GuessPid(std::uint64_t inode, std::uint32_t uid, const std::string& link,
                                  Clock::time_point heldSince, int& fd, bool& trusted,
                                  Clock::time_point& seenRunning, bool passedOnly) {
  fd = -1;
  const auto recent = m_recent.find(uid);
  if (recent == m_recent.end()) return 0;
  for (Seen& seen : recent->second) {
    fd = GuessDescriptor(seen, inode, link, heldSince, trusted, seenRunning, passedOnly);
    if (fd >= 0) return seen.pid;
  }
  fd = -1;
  return 0;
}

pid_t SocketOwnerFinder::ScanRecent(std::uint32_t uid, const std::string& link, int& fd,
                                    Clock::time_point& seenRunning) {
  fd = -1;
  const auto recent = m_recent.find(uid);
  if (recent == m_recent.end()) return 0;
  // First only the numbers not known to hold what they held when last
  // read (a new number, one whose connection closed, one that failed to
  // read): a new socket mostly takes one of them, and a busy program's
  // other connections cost no readlink. Then every number, in case one
  // was taken again unnoticed.
  std::vector<Seen>& seen = recent->second;
  for (const bool unknownOnly : {true, false}) {
    for (auto it = seen.begin(); it != seen.end();) {
      // Before the listing: a held process's is read through its handle.
      const Clock::time_point before = Clock::now();
      fd = ScanDescriptors(it->pid, link, &*it, unknownOnly);
      if (fd >= 0) {
        if (it->handle) seenRunning = before;
        return it->pid;
      }
      // An ended process is forgotten; its pid may come back as another.
      it = fd == kProcessGone ? seen.erase(it) : it + 1;
    }
  }
  fd = -1;
  return 0;
}

pid_t SocketOwnerFinder::ScanAll(const std::string& link, std::uint32_t uid, int& fd) {
  ++m_fullScans;
  std::vector<pid_t> own;
  std::vector<pid_t> others;
  DIR* proc = opendir(m_procRoot.c_str());
  if (proc == nullptr) return 0;
  while (dirent* entry = readdir(proc)) {
    const auto pid = ParsePid(entry->d_name);
    if (!pid) continue;
    // /proc/<pid> belongs to the process's effective uid: a cheap way to
    // look at the user's own processes first.
    struct stat st{};
    if (fstatat(dirfd(proc), entry->d_name, &st, 0) != 0) continue;
    (st.st_uid == uid ? own : others).push_back(*pid);
  }
  closedir(proc);
  // A socket that no remembered process holds mostly comes from a program
  // that has just started: the user's newest processes are asked first.
  std::sort(own.begin(), own.end(), std::greater<pid_t>());
  for (const auto* pids : {&own, &others}) {
    for (pid_t pid : *pids) {
      fd = ScanDescriptors(pid, link, nullptr);
      if (fd >= 0) return pid;
      fd = -1;
    }
  }
  return 0;
}

}  // namespace platform::netfilter
