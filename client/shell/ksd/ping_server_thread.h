// The worker that tells a window when the web service can be reached: each
// work request pings the service once; a failed ping leaves the worker
// waiting for the next request, a successful one posts the window's
// "connection established" to the user-interface thread (never waiting for
// it) and ends the worker. The window owns the notice; once the window lets
// go of it (it closes), a notice still under way does nothing, so a worker
// can never reach a closed window. The window stops the worker when it
// closes (CMegaThread's lifetime rules).
#pragma once

#include <functional>
#include <memory>

#include "common/thread/mega_thread.h"

namespace client::shell {

class CPingServerThread : public CMegaThread {
 public:
  using Notice = std::function<void()>;
  // `ping` defaults to the web service's ping.
  explicit CPingServerThread(std::weak_ptr<Notice> reached, std::function<bool()> ping = {});

  void StartWork() { RequestWork(); }
  bool DoWork() override;

 private:
  std::weak_ptr<Notice> m_reached;
  std::function<bool()> m_ping;
};

}  // namespace client::shell
