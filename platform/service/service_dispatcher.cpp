#include "platform/service/service_dispatcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/no_destructor.h"
#include "platform/base/unique_fd.h"
#include "platform/folders/known_folders.h"
#include "platform/session/logon_session_watch.h"
#include "platform/text/codec.h"

namespace platform::service {

namespace {

struct Control {
  DWORD control = 0;
  DWORD eventType = 0;
  DWORD sessionId = 0;
};

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPWR);
  return set;
}

void NotifySystemd(DWORD state) {
  // A suite under a scratch root never speaks for the machine's units.
  if (!folders::Root().empty()) return;
  switch (state) {
    case SERVICE_RUNNING:
      sd_notify(0, "READY=1\nSTATUS=running");
      break;
    case SERVICE_STOP_PENDING:
      sd_notify(0, "STOPPING=1");
      break;
    case SERVICE_PAUSED:
      sd_notify(0, "STATUS=paused");
      break;
    default:
      break;
  }
}

void Wake(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

}  // namespace

struct ServiceDispatcher::State {
  std::mutex mutex;  // every field below
  bool running = false;
  std::wstring name;
  ServiceHandlerFunction handler = nullptr;
  void* context = nullptr;
  std::atomic<DWORD> currentState{0};
  std::deque<Control> queue;
  UniqueFd wakeFd;  // eventfd: a queued control or the main function's end
  bool mainEnded = false;
  DWORD sessionPollMs = session::LogonSessionWatch::kDefaultPollMs;
  std::unique_ptr<session::LogonSessionWatch> watch;
};

ServiceDispatcher& ServiceDispatcher::Instance() {
  static ServiceDispatcher dispatcher;
  return dispatcher;
}

ServiceDispatcher::State* ServiceDispatcher::state() {
  // Never destroyed: the service's threads may report until the process
  // ends.
  static platform::NoDestructor<State> state;
  return state.get();
}

bool ServiceDispatcher::Run(const std::wstring& name, ServiceMainFunction main, DWORD* error) {
  DWORD ignored = 0;
  if (error == nullptr) error = &ignored;
  if (name.empty() || main == nullptr) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  State* s = state();
  {
    std::lock_guard guard(s->mutex);
    if (s->running) {
      *error = ERROR_SERVICE_ALREADY_RUNNING;
      return false;
    }
    s->wakeFd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s->wakeFd) {
      *error = ERROR_GEN_FAILURE;
      return false;
    }
    s->running = true;
    s->name = name;
    s->handler = nullptr;
    s->context = nullptr;
    s->currentState = 0;
    s->queue.clear();
    s->mainEnded = false;
  }

  const sigset_t signals = ControlSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  UniqueFd signalFd(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));

  const auto finish = [&](bool ok, DWORD code) {
    {
      std::lock_guard guard(s->mutex);
      s->wakeFd.Reset();
      s->running = false;
      s->handler = nullptr;
      s->queue.clear();
    }
    if (signalFd) {
      // A stop that came after the main function ended is spent here, not
      // by the default action once the mask is restored.
      signalfd_siginfo late;
      while (read(signalFd.Get(), &late, sizeof late) == static_cast<ssize_t>(sizeof late)) {
      }
      signalFd.Reset();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    *error = code;
    return ok;
  };
  if (!signalFd) return finish(false, ERROR_GEN_FAILURE);

  // The main function owns its argument vector for its whole run.
  std::vector<wchar_t> argument(name.begin(), name.end());
  argument.push_back(L'\0');
  wchar_t* arguments[] = {argument.data(), nullptr};
  std::thread mainThread;
  try {
    mainThread = std::thread([s, main, &arguments] {
      main(1, arguments);
      std::lock_guard guard(s->mutex);
      s->mainEnded = true;
      Wake(s->wakeFd.Get());
    });
  } catch (...) {
    return finish(false, ERROR_NOT_ENOUGH_MEMORY);
  }

  for (;;) {
    pollfd fds[2] = {{signalFd.Get(), POLLIN, 0}, {s->wakeFd.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    signalfd_siginfo info;
    while (read(signalFd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      PostControl(info.ssi_signo == SIGPWR ? SERVICE_CONTROL_SHUTDOWN : SERVICE_CONTROL_STOP);
    }
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(s->wakeFd.Get(), &count, sizeof count);

    // Controls run here, on the dispatcher's thread, one after another.
    for (;;) {
      Control next;
      ServiceHandlerFunction handler = nullptr;
      void* context = nullptr;
      {
        std::lock_guard guard(s->mutex);
        if (s->queue.empty()) break;
        next = s->queue.front();
        s->queue.pop_front();
        handler = s->handler;
        context = s->context;
      }
      if (handler == nullptr) continue;
      WTSSESSION_NOTIFICATION notification{sizeof(WTSSESSION_NOTIFICATION), next.sessionId};
      handler(next.control, next.eventType,
              next.control == SERVICE_CONTROL_SESSIONCHANGE ? &notification : nullptr, context);
    }
    std::lock_guard guard(s->mutex);
    if (s->mainEnded) break;
  }
  mainThread.join();

  std::unique_ptr<session::LogonSessionWatch> watch;
  {
    std::lock_guard guard(s->mutex);
    watch = std::move(s->watch);
  }
  // Stopped outside the lock: its callback takes the lock to queue.
  if (watch) watch->Stop();
  return finish(true, ERROR_SUCCESS);
}

bool ServiceDispatcher::RegisterHandler(const std::wstring& name, ServiceHandlerFunction handler, void* context) {
  State* s = state();
  bool startWatch = false;
  DWORD pollMs = 0;
  {
    std::lock_guard guard(s->mutex);
    if (!s->running || name != s->name || handler == nullptr) return false;
    s->handler = handler;
    s->context = context;
    startWatch = s->watch == nullptr;
    pollMs = s->sessionPollMs;
  }
  if (startWatch) {
    auto watch = std::make_unique<session::LogonSessionWatch>();
    const bool started = watch->Start(
        [this](const session::LogonSessionChange& change) {
          PostControl(SERVICE_CONTROL_SESSIONCHANGE, change.eventType, change.session.number);
        },
        pollMs);
    std::lock_guard guard(s->mutex);
    if (started && s->running && s->watch == nullptr) {
      s->watch = std::move(watch);
    }
  }
  return true;
}

bool ServiceDispatcher::ReportState(const std::wstring& name, DWORD state) {
  State* s = this->state();
  {
    std::lock_guard guard(s->mutex);
    if (!s->running || name != s->name) return false;
    s->currentState = state;
  }
  NotifySystemd(state);
  return true;
}

DWORD ServiceDispatcher::CurrentState() const {
  return const_cast<ServiceDispatcher*>(this)->state()->currentState;
}

bool ServiceDispatcher::PostControl(DWORD control, DWORD eventType, DWORD sessionId) {
  State* s = state();
  std::lock_guard guard(s->mutex);
  if (!s->running || !s->wakeFd) return false;
  s->queue.push_back(Control{control, eventType, sessionId});
  Wake(s->wakeFd.Get());
  return true;
}

void ServiceDispatcher::SetSessionPollMs(DWORD ms) {
  State* s = state();
  std::lock_guard guard(s->mutex);
  s->sessionPollMs = ms == 0 ? session::LogonSessionWatch::kDefaultPollMs : ms;
}

}  // namespace platform::service
