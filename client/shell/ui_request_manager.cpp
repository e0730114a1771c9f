#include "client/shell/ui_request_manager.h"

#include <vector>

#include "client/shell/main_window.h"
#include "client/shell/ui_request.h"
#include "client/shell/ui_services.h"
#include "client/shell/ui_services_proxy.h"
#include "common/log/debug_log_file.h"
#include "common/timer/timed_callback.h"
#include "common/timer/timed_callback_starter.h"
#include "platform/ui/message_window.h"

namespace {

// One minute between two showings of the same note text.
constexpr DWORD kNoteRepeatIntervalMs = 60000;

UIServices& DefaultServices() {
  static UIServices* const services = new UIServices;
  return *services;
}

void DeleteAll(std::deque<CUIRequest*>& requests) {
  for (CUIRequest* request : requests) delete request;
  requests.clear();
}

}  // namespace

UIRequestManager::UIRequestManager(bool toastFlag, UIToastFactory toastFactory)
    : m_bToast(toastFlag), m_toastFactory(std::move(toastFactory)), m_throttle(kNoteRepeatIntervalMs) {}

UIRequestManager::~UIRequestManager() { Stop(); }

bool UIRequestManager::Start() {
  if (IsRunning()) return true;
  // A thread that could not be made never sets the started event: do not
  // wait for it.
  if (!Thread::Start()) return false;
  m_started.Wait(INFINITE);
  return true;
}

bool UIRequestManager::Post(CUIRequest* request) {
  if (request == nullptr) return false;
  {
    // Tested under the lock so that a post racing Stop either lands before
    // Stop empties the queue or is refused; it is never stranded.
    std::lock_guard lock(m_queueLock);
    if (!IsRunning()) return false;
    m_queue.push_back(request);
  }
  m_request.Set();
  return true;
}

void UIRequestManager::Stop() {
  if (IsRunning()) {
    m_stop.Set();
    Join();
  }
  m_started.Reset();
  m_request.Reset();
  m_stop.Reset();
  std::deque<CUIRequest*> queued;
  std::deque<CUIRequest*> waiting;
  {
    std::lock_guard lock(m_queueLock);
    queued.swap(m_queue);
  }
  {
    std::lock_guard lock(m_mainThreadLock);
    waiting.swap(m_mainThreadList);
  }
  DeleteAll(queued);
  DeleteAll(waiting);
}

DWORD UIRequestManager::Run() {
  m_started.Set();
  std::unique_ptr<UIToast> toast;
  if (m_bToast && m_toastFactory) toast = m_toastFactory();

  while (m_stop.Wait(0) != WAIT_OBJECT_0) {
    platform::Event* events[] = {&m_request, &m_stop};
    const DWORD woke = platform::WaitForAny(events, INFINITE);
    if (woke == WAIT_OBJECT_0 + 1) continue;
    if (woke != WAIT_OBJECT_0) break;  // nothing left to wait on; Stop cleans up
    m_request.Reset();
    for (;;) {
      CUIRequest* request = nullptr;
      {
        std::lock_guard lock(m_queueLock);
        if (m_queue.empty()) break;
        request = m_queue.front();
        m_queue.pop_front();
      }
      Dispatch(request, toast.get());
      if (m_stop.Wait(0) == WAIT_OBJECT_0) break;
    }
  }
  toast.reset();
  return 0;
}

void UIRequestManager::Dispatch(CUIRequest* request, UIToast* toast) {
  if (!m_bToast || request->GetKind() != UIRequestKind_Note) {
    {
      std::lock_guard lock(m_mainThreadLock);
      m_mainThreadList.push_back(request);
    }
    // Without a main window yet the request waits in the list for the next
    // message that reaches it.
    platform::PostMessage(GetMainWindowHandle(), WM_UIREQUEST, 0, reinterpret_cast<LPARAM>(request));
    return;
  }
  if (auto* note = dynamic_cast<CUIRequestNote*>(request)) {
    if (m_throttle.ShouldNotify(note->GetText()) && toast != nullptr)
      toast->DisplayToast(note->GetTitle(), note->GetText());
  }
  delete request;
}

void UIRequestManager::RunMainThreadRequests() {
  for (;;) {
    CUIRequest* request = nullptr;
    {
      std::lock_guard lock(m_mainThreadLock);
      if (m_mainThreadList.empty()) return;
      request = m_mainThreadList.front();
      m_mainThreadList.pop_front();
    }
    HandleMainThreadRequest(request);
    delete request;
  }
}

void UIRequestManager::HandleMainThreadRequest(CUIRequest* request) {
  if (request == nullptr) return;
  UIServices& services = Services();
  const int type = request->GetType();
  // The records are told apart by their class, not only by the kind they
  // claim, so a mislabelled record does nothing rather than being misread.
  switch (request->GetKind()) {
    case UIRequestKind_Plain:
      switch (type) {
        case UIRequestType_ShowAdmin:
        case UIRequestType_ShowAdminAutoLogin:
          common::log::DebugLogFile::Instance().Status(L"Inside HandleMainThreadRequest admin");
          services.ShowAdmin(type == UIRequestType_ShowAdminAutoLogin);
          break;
        case UIRequestType_ShowMainWindow: services.ShowMainWindow(); break;
        case UIRequestType_ShowLogViewer: services.ShowLogViewer(); break;
        case UIRequestType_ShowTipOfTheDay: services.ShowTipOfTheDay(); break;
        case UIRequestType_ShowNoFilterAccess: services.ShowNoFilterAccess(); break;
        case UIRequestType_ShowPublicAccessLogin: services.ShowPublicAccessLogin(); break;
        case UIRequestType_PickProgramToBlock: services.PickProgramToBlock(); break;
        case UIRequestType_ShowBrokenLSP: services.ShowBrokenLSP(); break;
        case UIRequestType_ShowTimeExtend: services.ShowTimeExtend(); break;
        case UIRequestType_ShowBlockSite: services.ShowBlockSite(); break;
        case UIRequestType_ShowBlockKeyword: services.ShowBlockKeyword(); break;
        case UIRequestType_ShowRoamingDisabled: services.ShowRoamingDisabled(); break;
        case UIRequestType_ShowUpgrade: services.ShowUpgrade(); break;
        case UIRequestType_ShowITunesNotice: services.ShowITunesNotice(); break;
        case UIRequestType_ShowAutoUpdateProgress: services.ShowAutoUpdateProgress(); break;
        case UIRequestType_HideAllWindows: services.HideAllWindows(); break;
        default: break;
      }
      break;
    case UIRequestKind_Int:
      if (auto* r = dynamic_cast<CUIRequestInt*>(request); r != nullptr && type == 0) services.ShowFilterState(r->GetValue());
      break;
    case UIRequestKind_Flagged:
      if (auto* r = dynamic_cast<CUIRequestFlagged*>(request)) {
        if (type == 0) services.ShowLoginDialog(r->GetFlag());
        if (type == 1) services.SetAutoLoginDone(r->GetFlag());
      }
      break;
    case UIRequestKind_Note:
      if (auto* r = dynamic_cast<CUIRequestNote*>(request); r != nullptr && !m_bToast) {
        if (m_throttle.ShouldNotify(r->GetText()))
          services.ShowTrayBalloon(r->GetTitle(), r->GetText(), r->GetDisplayTime(), r->GetIcon());
      }
      break;
    case UIRequestKind_Callback:
      if (auto* r = dynamic_cast<CUIRequestCallback*>(request)) r->StartTimer();
      break;
    case UIRequestKind_URLEOL:
      if (auto* r = dynamic_cast<CUIRequestURLEOL*>(request)) services.ShowEOLNotification(r->GetURL());
      break;
    default:
      break;
  }
}

void UIRequestManager::SetToasts(UIToastFactory toastFactory) {
  if (IsRunning()) return;
  m_bToast = static_cast<bool>(toastFactory);
  m_toastFactory = std::move(toastFactory);
}

void UIRequestManager::SetUIServices(UIServices* services) { m_pServices.store(services); }

UIServices& UIRequestManager::Services() const {
  UIServices* services = m_pServices.load();
  return services != nullptr ? *services : DefaultServices();
}

UIRequestManager& GetUIRequestManager() {
  static UIRequestManager* const manager = [] {
    auto* made = new UIRequestManager();
    SetTimedCallbackStarter([](CTimedCallbackRepeating* callback) { return UIServicesProxy().RunTimedCallback(callback); });
    return made;
  }();
  return *manager;
}
