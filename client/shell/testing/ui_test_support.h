// Test stand-ins for the client's user-interface thread: a thread that owns
// the main window, runs the request queue's waiting requests when the
// window gets WM_UIREQUEST, and pumps messages and timers until stopped;
// and a UIServices that records what it was asked to do and on which
// thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/shell/main_window.h"
#include "client/shell/ui_request_manager.h"
#include "client/shell/ui_services.h"
#include "platform/sync/event.h"
#include "platform/thread/current_thread.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/message_window.h"

namespace shelltest {

class UiThread {
 public:
  // With `withWindow` false the thread pumps but no main window exists yet.
  explicit UiThread(UIRequestManager& manager, bool withWindow = true) : m_manager(manager) {
    m_thread = std::thread([this, withWindow] {
      platform::PeekMessage(nullptr, PM_NOREMOVE);
      m_id = platform::GetCurrentThreadId();
      if (withWindow) MakeWindow();
      m_ready.Set();
      platform::RunMessageLoop();
      if (m_hwnd != nullptr) {
        SetMainWindowHandle(nullptr);
        platform::DestroyWindow(m_hwnd);
      }
    });
    m_ready.Wait(INFINITE);
  }
  ~UiThread() { Stop(); }

  void Stop() {
    if (!m_thread.joinable()) return;
    platform::PostThreadMessage(m_id, WM_USER, 0, 0, [] { platform::PostQuitMessage(0); });
    m_thread.join();
  }
  DWORD id() const { return m_id; }

  // Runs `fn` on the thread and waits for it.
  void Run(std::function<void()> fn) {
    platform::Event done;
    platform::PostThreadMessage(m_id, WM_USER, 0, 0, [&] {
      fn();
      done.Set();
    });
    done.Wait(INFINITE);
  }
  void CreateMainWindow() {
    Run([this] { MakeWindow(); });
  }

 private:
  void MakeWindow() {
    m_hwnd = platform::CreateMessageWindow([this](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
      if (message == WM_UIREQUEST) m_manager.RunMainThreadRequests();
      return 0;
    });
    SetMainWindowHandle(m_hwnd);
  }

  UIRequestManager& m_manager;
  platform::Event m_ready;
  std::atomic<DWORD> m_id{0};
  HWND m_hwnd = nullptr;
  std::thread m_thread;
};

class RecordingServices : public UIServices {
 public:
  struct Call {
    std::wstring what;
    DWORD thread;
  };

  std::vector<Call> Calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  std::vector<std::wstring> Names() {
    std::vector<std::wstring> names;
    for (const Call& c : Calls()) names.push_back(c.what);
    return names;
  }

  void ShowAdmin(bool autoLogin) override { Note(autoLogin ? L"ShowAdmin(auto)" : L"ShowAdmin"); }
  void ShowMainWindow() override { Note(L"ShowMainWindow"); }
  void ShowLogViewer() override { Note(L"ShowLogViewer"); }
  void ShowTipOfTheDay() override { Note(L"ShowTipOfTheDay"); }
  int ShowNoFilterAccess() override {
    Note(L"ShowNoFilterAccess");
    return 0;
  }
  void ShowPublicAccessLogin() override { Note(L"ShowPublicAccessLogin"); }
  void PickProgramToBlock() override { Note(L"PickProgramToBlock"); }
  void ShowBrokenLSP() override { Note(L"ShowBrokenLSP"); }
  void ShowTimeExtend() override { Note(L"ShowTimeExtend"); }
  void ShowBlockSite() override { Note(L"ShowBlockSite"); }
  void ShowBlockKeyword() override { Note(L"ShowBlockKeyword"); }
  void ShowRoamingDisabled() override { Note(L"ShowRoamingDisabled"); }
  void ShowUpgrade() override { Note(L"ShowUpgrade"); }
  void ShowITunesNotice() override { Note(L"ShowITunesNotice"); }
  void ShowAutoUpdateProgress() override { Note(L"ShowAutoUpdateProgress"); }
  void HideAllWindows() override { Note(L"HideAllWindows"); }
  void ShowFilterState(int state) override { Note(L"ShowFilterState(" + std::to_wstring(state) + L")"); }
  bool ShowLoginDialog(bool automatic) override {
    Note(automatic ? L"ShowLoginDialog(true)" : L"ShowLoginDialog(false)");
    return false;
  }
  void SetAutoLoginDone(bool done) override { Note(done ? L"SetAutoLoginDone(true)" : L"SetAutoLoginDone(false)"); }
  void ShowTrayBalloon(const std::wstring& title, const std::wstring& text, int displayTimeMs, int icon) override {
    Note(L"ShowTrayBalloon(" + title + L"," + text + L"," + std::to_wstring(displayTimeMs) + L"," +
         std::to_wstring(icon) + L")");
  }
  void ShowEOLNotification(const std::wstring& url) override { Note(L"ShowEOLNotification(" + url + L")"); }

 private:
  void Note(std::wstring what) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(Call{std::move(what), platform::GetCurrentThreadId()});
  }

  std::mutex m_mutex;
  std::vector<Call> m_calls;
};

}  // namespace shelltest
