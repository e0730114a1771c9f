#include "common/pipe/pipe_query_queue.h"

#include <utility>

PipeClientQueryPtr CPipeQueryQueue::Enqueue(std::wstring request, bool keep) {
  auto query = std::make_shared<CPipeClientQuery>(std::move(request));
  query->SetKeep(keep);
  Push(query);
  return query;
}

PipeClientQueryPtr CPipeQueryQueue::EnqueueForConnection(LONGLONG connectionId, std::wstring caller,
                                                         std::wstring request, bool keep) {
  auto query = std::make_shared<CPipeClientQuery>(connectionId, std::move(caller), std::move(request));
  query->SetKeep(keep);
  Push(query);
  return query;
}

void CPipeQueryQueue::Push(PipeClientQueryPtr query) {
  if (!query) return;
  std::lock_guard lock(m_lock);
  m_queries.push_back(std::move(query));
}

PipeClientQueryPtr CPipeQueryQueue::PopFront() {
  std::lock_guard lock(m_lock);
  if (m_queries.empty()) return nullptr;
  PipeClientQueryPtr query = std::move(m_queries.front());
  m_queries.pop_front();
  return query;
}

bool CPipeQueryQueue::IsEmpty() const {
  std::lock_guard lock(m_lock);
  return m_queries.empty();
}

bool CPipeQueryQueue::FindByConnectionId(LONGLONG connectionId, PipeClientQueryPtr& out) const {
  std::lock_guard lock(m_lock);
  for (const PipeClientQueryPtr& query : m_queries) {
    if (query->ConnectionId() == connectionId) {
      out = query;
      return true;
    }
  }
  return false;
}

void CPipeQueryQueue::Clear() {
  std::deque<PipeClientQueryPtr> dropped;
  {
    std::lock_guard lock(m_lock);
    dropped.swap(m_queries);
  }
  // Woken outside the lock: a waiter may go straight on to queue again.
  for (const PipeClientQueryPtr& query : dropped) query->DoneEvent().Set();
}
