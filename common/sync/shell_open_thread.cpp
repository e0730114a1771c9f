#include "common/sync/shell_open_thread.h"

#include <memory>

#include "common/sync/thread_tracking.h"
#include "platform/framework/win_thread.h"
#include "platform/shell/shell_open.h"

namespace common::sync {
namespace {

UINT ShellOpenThreadProc(void* param) {
  std::unique_ptr<std::wstring> target(static_cast<std::wstring*>(param));
  platform::shell::ShellOpen(*target);
  target.reset();
  UntrackCurrentThread();
  return 0;
}

}  // namespace

bool ShellOpenOnThread(std::wstring target) {
  auto param = std::make_unique<std::wstring>(std::move(target));
  CWinThread* thread =
      AfxBeginThread(ShellOpenThreadProc, param.get(), THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
  if (thread == nullptr) return false;
  param.release();  // the thread owns it now
  // Tracked before it runs, so it is always listed before it can remove itself.
  TrackWorkerThread(thread);
  thread->ResumeThread();
  return true;
}

}  // namespace common::sync
