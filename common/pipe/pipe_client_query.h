// One request of the pipe client: its text, who asked, the reply and status
// the worker fills in, and the event that tells the asker it is done.
//
// Ownership is shared (PipeClientQueryPtr): the queue, the worker running the
// request and every caller waiting on it each hold a reference, and the
// record goes with the last of them. A caller that stops waiting, a worker
// that finishes a request nobody waits for any more, and a queue that is
// cleared all just drop their reference, so a record is freed exactly once
// and never while someone can still touch it.
//
// Threads: the caller, request and connection id are fixed at construction.
// The worker writes the reply, the status and the event while others read
// them; the reply is complete once the status is no longer Pending or
// NoProcessed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/pipe/pipe_client_status.h"
#include "platform/base/win_types.h"
#include "platform/sync/event.h"

class CPipeClientQuery {
 public:
  // Empty texts, connection id 0.
  CPipeClientQuery();
  // A plain query: empty caller, connection id 0.
  explicit CPipeClientQuery(std::wstring request);
  CPipeClientQuery(LONGLONG connectionId, std::wstring caller, std::wstring request);
  CPipeClientQuery(const CPipeClientQuery&) = delete;
  CPipeClientQuery& operator=(const CPipeClientQuery&) = delete;

  // Who asked (empty for plain queries).
  const std::wstring& Caller() const { return m_caller; }
  const std::wstring& Request() const { return m_request; }
  LONGLONG ConnectionId() const { return m_connectionId; }

  // NoProcessed until the worker takes the record.
  PipeClientStatus Status() const { return m_status.load(std::memory_order_acquire); }
  void SetStatus(PipeClientStatus status) { m_status.store(status, std::memory_order_release); }

  // A copy of the reply as it stands.
  std::wstring Response() const;
  void SetResponse(std::wstring response);

  // Whether the asker still wants the answer; true at creation. The pipe
  // client never reads it; the listener-pipe client clears it once it has
  // looked at the answer.
  bool Keep() const { return m_keep.load(std::memory_order_acquire); }
  void SetKeep(bool keep) { m_keep.store(keep, std::memory_order_release); }

  // Manual-reset, clear at creation; set once the worker is done with the
  // request, or when the request was dropped unserved (its status then
  // stays NoProcessed).
  platform::Event& DoneEvent() { return m_done; }
  bool IsDone() const { return m_done.IsSet(); }

  // The record as one log line:
  // "CPipeClientQuery: caller=<c> request=<r> response=<a> connectionid=<id>ClientStatus=<status>"
  // (no blank before "ClientStatus="; an unknown status adds no name).
  std::wstring ToString() const;

 private:
  const std::wstring m_caller;
  const std::wstring m_request;
  const LONGLONG m_connectionId;
  mutable std::mutex m_responseLock;
  std::wstring m_response;
  std::atomic<PipeClientStatus> m_status{PipeClientStatus_NoProcessed};
  std::atomic<bool> m_keep{true};
  platform::Event m_done{platform::Event::Kind::Manual, false};
};

using PipeClientQueryPtr = std::shared_ptr<CPipeClientQuery>;
