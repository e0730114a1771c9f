#include "platform/registry/change_notify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/registry/key_access.h"
#include "platform/registry/key_watch.h"

namespace platform::registry {
namespace {

void Signal(int fd) {
  std::uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Drain(int fd) {
  std::uint64_t value;
  while (read(fd, &value, sizeof value) > 0) {
  }
}

class Notifier {
 public:
  // The notifier of this process. A child forked from a process that used
  // one gets a fresh notifier: the parent's thread does not exist in the
  // child, and its lock may have been caught held by the fork.
  static Notifier* Current(bool create) {
    static std::atomic<Notifier*> instance{nullptr};
    pid_t me = getpid();
    for (;;) {
      Notifier* n = instance.load(std::memory_order_acquire);
      if (n != nullptr && n->m_owner == me) return n;
      if (!create) return nullptr;
      auto* fresh = new Notifier(me);  // lives until exit, thread included
      if (instance.compare_exchange_strong(n, fresh, std::memory_order_acq_rel)) return fresh;
      delete fresh;
    }
  }

  LSTATUS Add(const KeyObject* key, std::unique_ptr<KeyWatch> watch, int eventFd) {
    // Our own copy: the caller may close its descriptor while we wait, and
    // its number could then name an unrelated file.
    UniqueFd signal(fcntl(eventFd, F_DUPFD_CLOEXEC, 0));
    if (!signal.Valid()) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(m_mu);
    if (!m_started) {
      m_wake.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
      if (!m_wake.Valid()) return ERROR_NOT_ENOUGH_MEMORY;
      std::thread([this] { Run(); }).detach();
      m_started = true;
    }
    m_pending.push_back(Pending{key, std::move(watch), std::move(signal)});
    Signal(m_wake.Get());
    return ERROR_SUCCESS;
  }

  void Cancel(const KeyObject* key) {
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (it->key == key) {
        Signal(it->signal.Get());
        it = m_pending.erase(it);
      } else {
        ++it;
      }
    }
    if (m_wake.Valid()) Signal(m_wake.Get());
  }

 private:
  struct Pending {
    const KeyObject* key;
    std::unique_ptr<KeyWatch> watch;
    UniqueFd signal;
  };

  explicit Notifier(pid_t owner) : m_owner(owner) {}

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_mu);
        fds.assign(1, pollfd{m_wake.Get(), POLLIN, 0});
        for (const auto& p : m_pending) fds.push_back(pollfd{p.watch->PollFd(), POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      std::lock_guard<std::mutex> lock(m_mu);
      if (fds[0].revents & POLLIN) Drain(m_wake.Get());
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
          if (it->watch->PollFd() != fds[i].fd) continue;
          if (it->watch->TakeChanges() || it->watch->keyGone()) {
            Signal(it->signal.Get());
            m_pending.erase(it);
          }
          break;
        }
      }
    }
  }

  const pid_t m_owner;
  std::mutex m_mu;
  bool m_started = false;
  UniqueFd m_wake;
  std::vector<Pending> m_pending;
};

}  // namespace

void CancelNotifications(const KeyObject* key) {
  if (Notifier* notifier = Notifier::Current(false)) notifier->Cancel(key);
}

}  // namespace platform::registry

LSTATUS RegNotifyChangeKeyValueFd(HKEY key, BOOL watchSubtree, DWORD filter, int eventFd,
                                  BOOL asynchronous) {
  using platform::registry::KeyWatch;
  if (asynchronous && eventFd < 0) return ERROR_INVALID_PARAMETER;
  auto watch = std::make_unique<KeyWatch>();
  LSTATUS st = watch->Start(key, watchSubtree != 0, filter);
  if (st != ERROR_SUCCESS) return st;
  if (!asynchronous) {
    return watch->Wait(INFINITE) == WAIT_FAILED && !watch->keyGone() ? ERROR_CANTREAD
                                                                     : ERROR_SUCCESS;
  }
  auto object = platform::registry::LookupKey(key);
  if (!object) return ERROR_INVALID_HANDLE;
  return platform::registry::Notifier::Current(true)->Add(object.get(), std::move(watch), eventFd);
}
