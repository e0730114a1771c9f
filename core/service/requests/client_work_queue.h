// CClientWorkQueue: the request pipe's work that asks a user's client (the
// refresh of a user's filter asks the client for every list), run off the
// pipe's serving thread, so that a client that is slow or never answers
// holds up no other user's request and none of root's.
//
// Work belongs to the user whose client it asks (that user's SID). Each user
// with work has a worker thread of its own, which runs that user's work one
// piece at a time and ends when none is left, so one user's slow client
// delays only that user's requests. Work is of a kind (the command); a
// request that comes while work of its kind waits for its turn joins that
// work instead of queueing more: the work is the same for all of them and,
// starting after each of them came, serves them all. Each request is
// answered with the answer of the run that served it, once that run ends.
//
// The bound: at most `maxWaitingPerUser` requests of one user wait for work
// to start or end; one more is answered "FAIL" at once and logged, so a
// user cannot queue unbounded work or hold unbounded connections.
//
// Threads: Submit on the pipe's serving thread; work and answers on the
// users' workers. Stop (and the destructor) takes no new work, closes the
// requests whose work has not started unanswered and waits for the work
// that runs; the owner ends the clients' questions first (the core's stop
// does), so that it ends at once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/pipeserver/named_pipe_server.h"

namespace core::service {

class CClientWorkQueue {
 public:
  // Gives the answer of every request the run serves.
  using Work = std::function<std::wstring()>;
  static constexpr std::size_t kMaxWaitingPerUser = 8;

  explicit CClientWorkQueue(std::size_t maxWaitingPerUser = kMaxWaitingPerUser,
                            std::function<void(std::wstring_view line)> log = {});
  ~CClientWorkQueue();  // Stop()
  CClientWorkQueue(const CClientWorkQueue&) = delete;
  CClientWorkQueue& operator=(const CClientWorkQueue&) = delete;

  // Has `work` of `kind` run for `user` on the user's worker and answers
  // `reply` with its answer; joins work of that kind that has not started
  // yet. False, with `reply` answered "FAIL" at once, when the user already
  // has the most requests waiting or the queue has stopped.
  bool Submit(const std::wstring& user, const std::wstring& kind, Work work, CPipeReply reply);
  void Stop();

  // Requests of `user` waiting for their work to start or end.
  std::size_t Waiting(const std::wstring& user) const;

 private:
  struct Run {
    std::wstring kind;
    Work work;
    std::vector<CPipeReply> replies;
  };
  struct UserWork {
    std::deque<Run> runs;            // not started, oldest first
    std::size_t runningReplies = 0;  // the requests the run in progress serves
    bool workerActive = false;       // the worker takes the next run
    std::thread worker;              // the latest; joined when replaced or at Stop
  };

  static std::size_t WaitingLocked(const UserWork& work);
  void Serve(const std::wstring& user);
  void Log(std::wstring_view line) const;

  const std::size_t m_maxWaiting;
  const std::function<void(std::wstring_view line)> m_log;
  mutable std::mutex m_lock;
  std::map<std::wstring, UserWork> m_users;
  bool m_stopped = false;
};

}  // namespace core::service
