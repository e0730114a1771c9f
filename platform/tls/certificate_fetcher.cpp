#include "platform/tls/certificate_fetcher.h"

#include <poll.h>
#include <sys/epoll.h>

#include <utility>

#include "platform/tls/certificate_probe.h"

namespace platform::tls {
namespace {

std::uint32_t EpollEventsOf(short wants) { return (wants & POLLIN) != 0 ? EPOLLIN : EPOLLOUT; }

}  // namespace

struct CertificateFetcher::Job {
  std::wstring address;
  std::uint16_t port = 0;
  std::string serverName;
  FetchLimits limits;
  Done done;
  CertificateProbe probe;
  CertificateProbe::Phase phase = CertificateProbe::Phase::kConnecting;
  EventLoop::IoId io = 0;
  EventLoop::TimerId deadline = 0;
};

CertificateFetcher::CertificateFetcher() = default;

CertificateFetcher::~CertificateFetcher() { Stop(); }

void CertificateFetcher::Fetch(std::wstring_view address, std::uint16_t port, std::string_view serverName,
                               const FetchLimits& limits, Done done) {
  auto job = std::make_unique<Job>();
  job->address.assign(address);
  job->port = port;
  job->serverName.assign(serverName);
  job->limits = limits;
  job->done = std::move(done);
  {
    std::lock_guard guard(m_lock);
    if (!m_stopped && (m_started || (m_started = m_loop.Start()))) {
      m_handedOver.push_back(std::move(job));
    }
  }
  if (job) {
    job->done(FetchStatus::Stopped, {});
    return;
  }
  // A post that the loop refuses (it is stopping) leaves the job handed
  // over, and Stop ends it.
  m_loop.Post([this] { TakeHandedOver(); });
}

void CertificateFetcher::Stop() {
  {
    std::lock_guard guard(m_lock);
    if (m_stopped) return;
    m_stopped = true;
  }
  // Joins the loop's thread: from here on the jobs are this thread's.
  m_loop.Stop();
  std::vector<std::unique_ptr<Job>> ended;
  {
    std::lock_guard guard(m_lock);
    ended.swap(m_handedOver);
  }
  for (auto& [id, job] : m_jobs) ended.push_back(std::move(job));
  m_jobs.clear();
  for (std::unique_ptr<Job>& job : ended) {
    Done done = std::move(job->done);
    job.reset();  // the socket goes first
    done(FetchStatus::Stopped, {});
  }
}

void CertificateFetcher::TakeHandedOver() {
  std::vector<std::unique_ptr<Job>> taken;
  {
    std::lock_guard guard(m_lock);
    taken.swap(m_handedOver);
  }
  for (std::unique_ptr<Job>& job : taken) Begin(std::move(job));
}

void CertificateFetcher::Begin(std::unique_ptr<Job> job) {
  const FetchStatus begun = job->probe.Begin(job->address, job->port, job->serverName);
  if (begun != FetchStatus::Ok) {
    Done done = std::move(job->done);
    job.reset();
    done(begun, {});
    return;
  }
  const JobId id = m_nextId++;
  Job& started = *job;
  m_jobs.emplace(id, std::move(job));
  started.io = m_loop.AddIo(started.probe.Fd(), EpollEventsOf(started.probe.Wants()), *this, id);
  if (started.io == 0) {
    Finish(id, FetchStatus::ConnectFailed);
    return;
  }
  ArmDeadline(id, started);
}

void CertificateFetcher::ArmDeadline(JobId id, Job& job) {
  if (job.deadline != 0) m_loop.CancelTimer(job.deadline);
  job.phase = job.probe.phase();
  const auto bound = job.phase == CertificateProbe::Phase::kConnecting ? job.limits.connect : job.limits.handshake;
  job.deadline = m_loop.RunAt(EventLoop::Clock::now() + bound, [this, id] {
    const auto found = m_jobs.find(id);
    if (found == m_jobs.end()) return;
    found->second->deadline = 0;
    Finish(id, found->second->probe.TimedOut());
  });
}

void CertificateFetcher::OnIo(std::uint64_t tag, std::uint32_t /*events*/) {
  const auto found = m_jobs.find(tag);
  if (found == m_jobs.end()) return;
  Job& job = *found->second;
  if (const std::optional<FetchStatus> ended = job.probe.Advance()) {
    Finish(tag, *ended);
    return;
  }
  // The handshake's bound runs from the connect's end.
  if (job.probe.phase() != job.phase) ArmDeadline(tag, job);
  if (!m_loop.ModifyIo(job.io, EpollEventsOf(job.probe.Wants()))) Finish(tag, FetchStatus::HandshakeFailed);
}

void CertificateFetcher::Finish(JobId id, FetchStatus status) {
  const auto found = m_jobs.find(id);
  if (found == m_jobs.end()) return;
  std::unique_ptr<Job> job = std::move(found->second);
  m_jobs.erase(found);
  if (job->io != 0) m_loop.RemoveIo(job->io, ThreadReactor::AfterRemoval::kClosed);
  if (job->deadline != 0) m_loop.CancelTimer(job->deadline);
  CertificateInfo info;
  if (status == FetchStatus::Ok) info = job->probe.info();
  Done done = std::move(job->done);
  job.reset();  // closes the socket
  done(status, std::move(info));
}

}  // namespace platform::tls
