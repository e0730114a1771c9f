#include "platform/netfilter/owner_lookup.h"

#include <system_error>
#include <utility>

#include "platform/base/stage_times.h"

namespace platform::netfilter {

OwnerLookup::OwnerLookup(Deliver deliver, std::filesystem::path proc_root)
    : m_deliver(std::move(deliver)), m_procRoot(proc_root), m_finder(std::move(proc_root)) {}

void OwnerLookup::UseConnectRecords(std::shared_ptr<const ConnectRecords> records) {
  if (records == nullptr) {
    m_connectOwners.reset();
    return;
  }
  m_connectOwners = std::make_unique<ConnectOwners>(std::move(records), m_procRoot);
}

OwnerLookup::~OwnerLookup() { Stop(); }

bool OwnerLookup::Start(std::string* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_running) return true;
  m_stopping = false;
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    if (error != nullptr) *error = std::string("cannot start the owner lookup thread: ") + e.what();
    return false;
  }
  m_running = true;
  return true;
}

void OwnerLookup::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running) return;
    m_stopping = true;
  }
  m_wake.notify_all();
  m_thread.join();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
  m_turns.clear();
  m_closed.clear();
  m_running = false;
}

void OwnerLookup::Ask(OwnerQuery query) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running || m_stopping) return;
    const std::int64_t user = query.known ? static_cast<std::int64_t>(query.known->uid) : kUnknownUser;
    std::deque<OwnerQuery>& line = m_lines[user];
    if (line.empty()) m_turns.push_back(user);
    line.push_back(std::move(query));
  }
  m_wake.notify_one();
}

void OwnerLookup::NoteClosed(std::uint32_t uid, pid_t pid, int fd, std::uint64_t inode, bool programEnded) {
  if (pid <= 0 || fd < 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_running || m_stopping) return;
  if (m_closed.size() >= kMaxClosedNotes) m_closed.erase(m_closed.begin());
  m_closed.push_back(ClosedNote{uid, pid, fd, inode, programEnded});
}

bool OwnerLookup::Take(OwnerQuery& query, bool& last) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_wake.wait(lock, [this] { return m_stopping || !m_turns.empty(); });
  if (m_stopping) return false;
  // One query of each waiting user in turn: a burst of one user's new
  // connections waits behind itself, not in front of everyone else's.
  const std::int64_t user = m_turns.front();
  m_turns.pop_front();
  const auto line = m_lines.find(user);
  query = std::move(line->second.front());
  line->second.pop_front();
  last = line->second.empty();
  if (last) {
    // An emptied line goes, and the memory a burst took with it.
    m_lines.erase(line);
  } else {
    m_turns.push_back(user);
  }
  return true;
}

bool OwnerLookup::TakeClosedNotes() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running || m_stopping) return false;
    // Swapped, not copied: the two lists keep their room, so taking the
    // notes allocates nothing.
    m_closedTaken.swap(m_closed);
  }
  // Before each lookup: a program's next socket mostly takes the number one
  // of them left.
  for (const ClosedNote& note : m_closedTaken) {
    m_finder.NoteClosed(note.uid, note.pid, note.fd, note.inode, note.programEnded);
  }
  m_closedTaken.clear();
  return true;
}

std::optional<SocketOwner> OwnerLookup::AnswerAtOnce(OwnerQuery& query) {
  if (!query.known) return std::nullopt;
  const auto started = platform::StageTimes::Start();
  SocketOwner owner = *query.known;
  // The kernel's note of the connect needs neither the finder nor any
  // guess.
  if (m_connectOwners && m_connectOwners->Complete(owner, query.accepted)) {
    platform::StageTimes::Record(platform::Stage::kOwnerLookup, started);
    return owner;
  }
  SocketOwnerFinder::HeldProcess handle;
  SocketOwnerFinder::Clock::time_point seenRunning;
  {
    std::unique_lock<std::mutex> finder(m_finderMutex, std::try_to_lock);
    if (!finder.owns_lock() || !TakeClosedNotes()) return std::nullopt;
    // Tried: a look on the thread reads these guesses no more.
    query.guessed = true;
    if (!m_finder.GuessHolder(owner, query.accepted, handle, &seenRunning)) return std::nullopt;
  }
  // The facts are read without the finder, which the other loops want
  // meanwhile. Ended before: the thread looks for another holder.
  if (owner.pid != 0 && !m_finder.ReadFactsThrough(owner, handle, query.accepted, seenRunning)) return std::nullopt;
  platform::StageTimes::Record(platform::Stage::kOwnerLookup, started);
  return owner;
}

OwnerAnswer OwnerLookup::Answer(OwnerQuery query) {
  std::optional<SocketOwner> owner;
  const auto started = platform::StageTimes::Start();
  if (query.known) {
    owner = std::move(query.known);
    query.known.reset();
    m_finder.Complete(*owner, query.accepted, query.guessed);
  } else {
    // The loop's sock_diag batch did not find the socket (NAT changed its
    // port on the way): found here, its connect's note is asked first too.
    owner = m_finder.Locate(query.peer, query.destination, query.relay_local);
    if (owner && !(m_connectOwners && m_connectOwners->Complete(*owner, query.accepted))) {
      m_finder.Complete(*owner, query.accepted);
    }
  }
  platform::StageTimes::Record(platform::Stage::kOwnerLookup, started);
  return OwnerAnswer{std::move(query), std::move(owner)};
}

void OwnerLookup::Run() {
  std::vector<OwnerAnswer> answers;
  OwnerQuery query;
  bool last = false;
  while (Take(query, last)) {
    {
      // Waits for a loop's guesses at most, never for a look.
      std::lock_guard<std::mutex> finder(m_finderMutex);
      // Stopping: what is left goes unanswered.
      if (!TakeClosedNotes()) break;
      answers.push_back(Answer(std::move(query)));
    }
    // A burst's answers go together, so that a loop is woken once for
    // several; a user's last waiting one goes at once, so that it never
    // waits for the lookups of another user's burst (nor does a lone
    // query wait at all).
    if (last || answers.size() >= kMaxBatch) {
      m_deliver(answers);
      answers.clear();
    }
  }
}

}  // namespace platform::netfilter
