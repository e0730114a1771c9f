#include "client/shell/ksd/ping_server_thread.h"

#include "client/server/web_transport.h"
#include "platform/ui/gtk/ui_dispatcher.h"

namespace client::shell {

CPingServerThread::CPingServerThread(std::weak_ptr<Notice> reached, std::function<bool()> ping)
    : m_reached(std::move(reached)), m_ping(std::move(ping)) {
  if (!m_ping) m_ping = [] { return client::server::PingServer(); };
}

bool CPingServerThread::DoWork() {
  if (IsStopRequested() || !m_ping()) return true;
  platform::ui::UiDispatcher* dispatcher = platform::ui::UiDispatcher::Current();
  if (dispatcher != nullptr) {
    dispatcher->Post([reached = m_reached] {
      if (const std::shared_ptr<Notice> notice = reached.lock(); notice && *notice) (*notice)();
    });
  }
  return false;
}

}  // namespace client::shell
