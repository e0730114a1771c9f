#include "platform/netfilter/owner_lookup.h"

#include <system_error>
#include <utility>

#include "platform/base/stage_times.h"

namespace platform::netfilter {

OwnerLookup::OwnerLookup(Deliver deliver, std::filesystem::path proc_root)
    : m_deliver(std::move(deliver)), m_finder(std::move(proc_root)) {}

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

void OwnerLookup::NoteClosed(std::uint32_t uid, pid_t pid, int fd, std::uint64_t inode) {
  if (pid <= 0 || fd < 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_running || m_stopping) return;
  if (m_closed.size() >= kMaxClosedNotes) m_closed.erase(m_closed.begin());
  m_closed.push_back(ClosedNote{uid, pid, fd, inode});
}

void OwnerLookup::Run() {
  std::vector<ClosedNote> closed;
  std::vector<OwnerQuery> queries;
  std::vector<OwnerAnswer> answers;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stopping || !m_turns.empty(); });
      if (m_stopping) return;
      // One query of each waiting user in turn: a burst of one user's new
      // connections waits behind itself, not in front of everyone else's.
      while (!m_turns.empty() && queries.size() < kMaxBatch) {
        const std::int64_t user = m_turns.front();
        m_turns.pop_front();
        const auto line = m_lines.find(user);
        queries.push_back(std::move(line->second.front()));
        line->second.pop_front();
        // An emptied line goes, and the memory a burst took with it.
        if (line->second.empty()) {
          m_lines.erase(line);
        } else {
          m_turns.push_back(user);
        }
      }
    }
    for (OwnerQuery& query : queries) {
      // The closes noted up to now, also while this batch is looked up: a
      // program's next socket mostly takes the number one of them left.
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        closed.swap(m_closed);
      }
      for (const ClosedNote& note : closed) m_finder.NoteClosed(note.uid, note.pid, note.fd, note.inode);
      closed.clear();
      std::optional<SocketOwner> owner;
      const auto started = platform::StageTimes::Start();
      if (query.known) {
        owner = std::move(query.known);
        query.known.reset();
        m_finder.Complete(*owner, query.accepted);
      } else {
        owner = m_finder.Find(query.peer, query.destination, query.relay_local, query.accepted);
      }
      platform::StageTimes::Record(platform::Stage::kOwnerLookup, started);
      answers.push_back(OwnerAnswer{std::move(query), std::move(owner)});
    }
    queries.clear();
    m_deliver(answers);
    answers.clear();
  }
}

}  // namespace platform::netfilter
