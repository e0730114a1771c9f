// CertificateFetcher: servers' certificates read without a thread waiting
// for each. Every fetch is the connection and handshake of
// FetchServerCertificate (server_certificate.h), made without blocking on an
// event loop of the fetcher's own, so a server that never answers holds up
// nothing but its own fetch, however many fetches are under way at once.
//
// Threads: Fetch from any thread, the loop's own too (a `done` may fetch
// again). Each `done` runs exactly once: on the loop's thread (which must
// not wait in it: it is an event loop's), or, for a fetch the fetcher
// could not take or had not finished when it stopped, with
// FetchStatus::Stopped on the thread that fetched or stopped. The loop's
// thread starts with the first fetch and ends with Stop, which is not
// called from a `done`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/event_loop.h"
#include "platform/tls/server_certificate.h"

namespace platform::tls {

class CertificateFetcher final : private EventLoop::IoHandler {
 public:
  // The fetch's end; `info` is filled on FetchStatus::Ok only.
  using Done = std::function<void(FetchStatus status, CertificateInfo info)>;

  CertificateFetcher();
  // Stop().
  ~CertificateFetcher();
  CertificateFetcher(const CertificateFetcher&) = delete;
  CertificateFetcher& operator=(const CertificateFetcher&) = delete;

  // Fetches the certificate of `address`:`port` as FetchServerCertificate
  // does (numeric addresses only, `serverName` in the handshake unless
  // empty, each phase bounded by `limits`), and calls `done` with it.
  void Fetch(std::wstring_view address, std::uint16_t port, std::string_view serverName, const FetchLimits& limits,
             Done done);
  // Ends every fetch under way (their `done` gets FetchStatus::Stopped, on
  // this thread) and the loop's thread; later fetches end at once so.
  void Stop();

 private:
  struct Job;
  using JobId = std::uint64_t;

  // On the loop's thread: the fetches handed over since the last call.
  void TakeHandedOver();
  void Begin(std::unique_ptr<Job> job);
  void OnIo(std::uint64_t tag, std::uint32_t events) override;
  // The deadline of the job's present phase.
  void ArmDeadline(JobId id, Job& job);
  void Finish(JobId id, FetchStatus status);

  std::mutex m_lock;  // the three below
  bool m_started = false;
  bool m_stopped = false;
  std::vector<std::unique_ptr<Job>> m_handedOver;

  EventLoop m_loop;
  // The loop's thread's own (and Stop's, once the thread has ended).
  std::map<JobId, std::unique_ptr<Job>> m_jobs;
  JobId m_nextId = 1;
};

}  // namespace platform::tls
