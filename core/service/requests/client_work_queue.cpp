#include "core/service/requests/client_work_queue.h"

#include <exception>
#include <system_error>
#include <utility>

namespace core::service {

CClientWorkQueue::CClientWorkQueue(std::size_t maxWaitingPerUser, std::function<void(std::wstring_view line)> log)
    : m_maxWaiting(maxWaitingPerUser), m_log(std::move(log)) {}

CClientWorkQueue::~CClientWorkQueue() { Stop(); }

void CClientWorkQueue::Log(std::wstring_view line) const {
  if (m_log) m_log(line);
}

std::size_t CClientWorkQueue::WaitingLocked(const UserWork& work) {
  std::size_t waiting = work.runningReplies;
  for (const Run& run : work.runs) waiting += run.replies.size();
  return waiting;
}

std::size_t CClientWorkQueue::Waiting(const std::wstring& user) const {
  std::lock_guard guard(m_lock);
  const auto it = m_users.find(user);
  return it == m_users.end() ? 0 : WaitingLocked(it->second);
}

bool CClientWorkQueue::Submit(const std::wstring& user, const std::wstring& kind, Work work, CPipeReply reply) {
  std::thread ended;
  bool taken = false;
  std::wstring why = L"the service stops";
  {
    std::lock_guard guard(m_lock);
    UserWork* state = m_stopped ? nullptr : &m_users[user];
    if (state != nullptr && WaitingLocked(*state) >= m_maxWaiting) {
      why = std::to_wstring(m_maxWaiting) + L" requests of the user wait already";
    } else if (state != nullptr) {
      Run* joined = nullptr;
      for (Run& run : state->runs) {
        if (run.kind == kind) joined = &run;
      }
      if (joined == nullptr) {
        state->runs.push_back(Run{kind, std::move(work), {}});
        joined = &state->runs.back();
      }
      joined->replies.push_back(std::move(reply));
      taken = true;
      if (!state->workerActive) {
        try {
          std::thread worker([this, user] { Serve(user); });
          // The previous worker has taken its last run; it ends at once.
          ended = std::exchange(state->worker, std::move(worker));
          state->workerActive = true;
        } catch (const std::system_error&) {
          why = L"no thread for it";
          reply = std::move(joined->replies.back());
          joined->replies.pop_back();
          if (joined->replies.empty()) state->runs.pop_back();
          taken = false;
        }
      }
    }
  }
  if (ended.joinable()) ended.join();
  if (taken) return true;
  Log(L"CServiceInterface: refused " + kind + L" for " + user + L" from process " + std::to_wstring(reply.Peer().pid) +
      L" (uid " + std::to_wstring(reply.Peer().uid) + L"): " + why);
  reply.Answer(L"FAIL");
  return false;
}

void CClientWorkQueue::Serve(const std::wstring& user) {
  std::unique_lock lock(m_lock);
  // The map's nodes stay where they are: users are never removed.
  UserWork& state = m_users[user];
  for (;;) {
    if (m_stopped || state.runs.empty()) {
      state.workerActive = false;
      return;
    }
    Run run = std::move(state.runs.front());
    state.runs.pop_front();
    state.runningReplies = run.replies.size();
    lock.unlock();
    std::wstring answer;
    try {
      answer = run.work();
    } catch (const std::exception&) {
      answer = L"FAIL";
      Log(L"CServiceInterface: " + run.kind + L" for " + user + L" failed");
    }
    for (CPipeReply& reply : run.replies) reply.Answer(answer);
    lock.lock();
    state.runningReplies = 0;
  }
}

void CClientWorkQueue::Stop() {
  std::vector<std::thread> workers;
  std::deque<Run> dropped;
  {
    std::lock_guard guard(m_lock);
    m_stopped = true;
    for (auto& [user, state] : m_users) {
      for (Run& run : state.runs) dropped.push_back(std::move(run));
      state.runs.clear();
      if (state.worker.joinable()) workers.push_back(std::move(state.worker));
    }
  }
  // Their senders see no answer, as from a stopped service.
  dropped.clear();
  for (std::thread& worker : workers) worker.join();
}

}  // namespace core::service
