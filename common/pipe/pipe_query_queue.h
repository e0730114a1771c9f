// The pipe client's first-in, first-out list of requests: many threads add,
// the client's worker takes from the front. Every operation holds the
// queue's lock for its whole run.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "common/pipe/pipe_client_query.h"
#include "platform/base/win_types.h"

class CPipeQueryQueue {
 public:
  CPipeQueryQueue() = default;
  // Drops the queue's references only (see Clear for waking waiters).
  ~CPipeQueryQueue() = default;
  CPipeQueryQueue(const CPipeQueryQueue&) = delete;
  CPipeQueryQueue& operator=(const CPipeQueryQueue&) = delete;

  // Makes a plain record of `request` with the keep flag, appends it and
  // returns it.
  PipeClientQueryPtr Enqueue(std::wstring request, bool keep);
  // The same with a connection id and a caller.
  PipeClientQueryPtr EnqueueForConnection(LONGLONG connectionId, std::wstring caller, std::wstring request,
                                          bool keep);
  // Appends an existing record; a null one is ignored.
  void Push(PipeClientQueryPtr query);
  // Removes and returns the first record; null when empty.
  PipeClientQueryPtr PopFront();
  bool IsEmpty() const;
  // The first queued record with that connection id; true when found.
  bool FindByConnectionId(LONGLONG connectionId, PipeClientQueryPtr& out) const;
  // Empties the list and sets the event of every record it held, so that a
  // caller still waiting on one wakes at once and finds it NoProcessed. The
  // records themselves live on while anyone else holds them.
  void Clear();

 private:
  mutable std::mutex m_lock;
  std::deque<PipeClientQueryPtr> m_queries;
};
