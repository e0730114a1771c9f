#include "client/shell/ksd/login_dialog.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "client/server/registry_access.h"
#include "client/settings/credential_store.h"
#include "client/settings/session_login.h"
#include "client/shell/ksd/bundle_window.h"
#include "client/shell/ksd/pc_app.h"
#include "client/shell/ksd/ui_thread_call.h"
#include "client/shell/ui_services_proxy.h"
#include "common/log/debug_log_file.h"
#include "common/text/compare.h"
#include "platform/registry/winreg.h"
#include "platform/ui/gtk/builder_window.h"
#include "platform/ui/gtk/ui_dispatcher.h"

namespace client::shell {
namespace {

// GDK key values the dialog reacts to.
constexpr unsigned kKeyBackSpace = 0xFF08;
constexpr unsigned kKeyDelete = 0xFFFF;
constexpr int kFilterStateLoggedOut = 0;
// A login that keeps answering "try again" ends after this many tries.
constexpr int kMaxTries = 5;
// The buffers the listed profiles are read with: longer names or data are
// not listed.
constexpr DWORD kProfileNameChars = 200;
constexpr DWORD kProfileDataBytes = 400;

common::log::DebugLogFile& DebugLog() { return common::log::DebugLogFile::Instance(); }

}  // namespace

std::vector<std::wstring> ReadLoginProfiles() {
  std::vector<std::wstring> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserProfilesKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[kProfileNameChars];
    DWORD nameChars = kProfileNameChars;
    wchar_t data[kProfileDataBytes / sizeof(wchar_t)] = {};
    DWORD dataBytes = kProfileDataBytes;
    DWORD type = 0;
    const LSTATUS status =
        RegEnumValueW(key, index, name, &nameChars, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataBytes);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS || nameChars == 0 || type != REG_SZ) continue;
    std::size_t length = dataBytes / sizeof(wchar_t);
    while (length > 0 && data[length - 1] == L'\0') --length;
    names.emplace_back(data, length);
  }
  RegCloseKey(key);
  return names;
}

void WriteLoginProfile(const std::wstring& user, NrvBKWCore::IRegistryHandler* handler) {
  client::server::WriteRegString(HKEY_CURRENT_USER, kUserProfilesKey, user, user, handler);
}

int FindCompletion(const std::vector<std::wstring>& items, const std::wstring& typed) {
  if (typed.empty()) return -1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (common::text::StartsWithNoCase(items[i], typed)) return static_cast<int>(i);
  }
  return -1;
}

// What the window hands to the thread that runs the dialog.
struct LoginEvent {
  enum Kind { Ok, Cancel, Metro, Abandon } kind = Ok;
  std::wstring user;
  std::wstring password;
  bool remember = false;
  // Set once a start-screen login has been handled.
  std::shared_ptr<std::promise<void>> handled;

  static LoginEvent Of(Kind kind) {
    LoginEvent event;
    event.kind = kind;
    return event;
  }
};

struct CLoginDialog::State {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<LoginEvent> events;

  // The user-interface thread's side.
  std::unique_ptr<platform::ui::BuilderWindow> window;
  std::vector<std::wstring> items;
  // True while typing completes names (not after Delete or Backspace).
  bool completing = true;
  bool inCompletion = false;
  // Shared with posted completion steps, which do nothing once it is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  void Push(LoginEvent event) {
    {
      std::lock_guard guard(lock);
      events.push_back(std::move(event));
    }
    wake.notify_all();
    if (auto* dispatcher = platform::ui::UiDispatcher::Current()) dispatcher->Wake();
  }
};

namespace {

std::mutex g_openLock;
std::shared_ptr<CLoginDialog::State> g_open;
bool g_abandoned = false;

}  // namespace

CLoginDialog::CLoginDialog(LoginDialogHost host) : m_host(std::move(host)), m_state(std::make_shared<State>()) {}

CLoginDialog::~CLoginDialog() {
  std::lock_guard guard(g_openLock);
  if (g_open == m_state) g_open.reset();
}

bool CLoginDialog::IsOpen() {
  std::lock_guard guard(g_openLock);
  return g_open != nullptr;
}

void CLoginDialog::AbandonAll(bool abandon) {
  std::shared_ptr<State> open;
  {
    std::lock_guard guard(g_openLock);
    g_abandoned = abandon;
    open = g_open;
  }
  if (abandon && open) open->Push(LoginEvent::Of(LoginEvent::Abandon));
}

bool CLoginDialog::SendMetroLogin() {
  std::shared_ptr<State> open;
  {
    std::lock_guard guard(g_openLock);
    open = g_open;
  }
  if (!open) return false;
  LoginEvent event = LoginEvent::Of(LoginEvent::Metro);
  event.handled = std::make_shared<std::promise<void>>();
  std::future<void> handled = event.handled->get_future();
  open->Push(std::move(event));
  handled.wait();
  return true;
}

int CLoginDialog::RunModal() {
  std::shared_ptr<State> state = m_state;
  {
    // Known before the window is made: a start-screen login sent while it
    // is being made waits for it.
    std::lock_guard guard(g_openLock);
    if (g_abandoned) return kLoginShowAgain;
    g_open = state;
  }
  const LoginDialogHost host = m_host;

  // The window, made and shown on the user-interface thread.
  auto makeWindow = [state, host] {
    state->window = MakeBundleWindow(148);
    platform::ui::BuilderWindow* window = state->window.get();
    if (window == nullptr) return;
    DebugLog().Status(L"CLoginDialog::OnCreate On login window");
    const std::filesystem::path background = BundleFile(platform::resources::kTypeBitmap, 198);
    window->SetImageFile("background", background);
    window->SizeToImage("148", background);
    window->SetImageFile("cancelmark", BundleFile(platform::resources::kTypeBitmap, 922));
    window->MakeDragArea("dragstrip");

    DebugLog().Status(L"On InitDiaglog");
    state->completing = true;
    state->items = ReadLoginProfiles();
    window->SetListItems("1000", state->items);
    window->SetChecked("1019", state->items.empty());
    window->SetKeepAbove(true);
    window->Center();
    const std::wstring caption =
        BundleString(583, L"Log in to %s", {host.shortProductName ? host.shortProductName() : L"Kinshield"});
    window->SetText("148", caption);
    window->SetText("title", caption);
    if (host.endOfLife && host.endOfLife()) {
      window->SetText("1148text", BundleString(606, L"") + BundleString(607, L"") + BundleString(608, L""));
    } else {
      window->SetVisible("1148", false);
    }

    auto cancel = [state] { state->Push(LoginEvent::Of(LoginEvent::Cancel)); };
    window->OnClicked("1", [state] {
      LoginEvent event = LoginEvent::Of(LoginEvent::Ok);
      event.user = state->window->GetText("1000entry");
      event.password = state->window->GetText("1001");
      event.remember = state->window->IsChecked("1019");
      state->Push(std::move(event));
    });
    window->OnClicked("2", cancel);
    window->OnClose(cancel);
    window->OnKeyPress([state, cancel](unsigned key, bool) {
      if (key == platform::ui::kKeyEscape) {
        cancel();
        return true;
      }
      state->completing = key != kKeyDelete && key != kKeyBackSpace;
      return false;
    });
    window->OnTextChanged("1000", [state] {
      if (state->inCompletion || !state->completing) return;
      // After the entry has placed its cursor behind the typed letters.
      auto* dispatcher = platform::ui::UiDispatcher::Current();
      std::weak_ptr<bool> alive = state->alive;
      if (dispatcher == nullptr) return;
      dispatcher->Post([state, alive] {
        if (alive.expired() || !state->window || !state->completing) return;
        const std::wstring typed = state->window->GetText("1000entry");
        const int index = FindCompletion(state->items, typed);
        if (index < 0 || state->items[static_cast<std::size_t>(index)].size() == typed.size()) return;
        state->inCompletion = true;
        state->window->SelectListItem("1000", index);
        state->window->SelectTextRange("1000", static_cast<int>(typed.size()), -1);
        state->inCompletion = false;
      });
    });
    window->OnToggled("1019", [state] {
      if (!state->window->IsChecked("1019")) client::settings::ClearSavedUserProfile();
    });
    window->OnClicked("1148", [host] {
      if (host.openOutside) host.openOutside(BundleString(607, L""));
    });
    window->Show();
    window->Focus("1000");
  };
  if (!RunOnUiThread(makeWindow) || state->window == nullptr) {
    DebugLog().Status(L"CLoginDialog::RunModal:the login window could not be shown");
    state->Push(LoginEvent::Of(LoginEvent::Abandon));
  }

  int loginResult = kLoginShowAgain;
  // One OnOK: true when the dialog ends.
  auto logIn = [&](const std::wstring& user, const std::wstring& password, bool remember) {
    DebugLog().Status(L"On CLoginDialog::OnOK() ");
    client::settings::Session_Logout();
    RunOnUiThread([state] {
      if (state->window) state->window->Hide();
    });
    int result = kLoginTryAgain;
    for (int tries = 0; tries < kMaxTries && result == kLoginTryAgain; ++tries) {
      result = client::settings::Session_Login(user, password, remember);
    }
    loginResult = result;
    if (result == kLoginStop || result > kLoginPublicAccess) client::settings::Session_StampLoginAction();
    if (result == kLoginPublicAccess) UIServicesProxy().ShowPublicAccessLogin();
    if (result == kLoginShowAgain) {
      RunOnUiThread([state] {
        if (!state->window) return;
        state->window->Show();
        state->window->Focus("1001");
      });
      return false;
    }
    // Only a member who got in is listed and remembered: a refused name or
    // password would only fail again at the next start.
    if (result == kLoginDone) {
      NrvBKWCore::IRegistryHandler* handler = host.registryHandler ? host.registryHandler() : nullptr;
      WriteLoginProfile(user, handler);
      if (remember) {
        client::settings::SaveUserProfile(user, password, handler);
      } else {
        client::settings::ClearSavedUserProfile();
      }
    }
    return true;
  };

  platform::ui::UiDispatcher* dispatcher = platform::ui::UiDispatcher::Current();
  const bool onUiThread = dispatcher != nullptr && dispatcher->IsUiThread();
  bool done = false;
  while (!done) {
    LoginEvent event;
    {
      std::unique_lock guard(state->lock);
      if (onUiThread) {
        guard.unlock();
        dispatcher->PumpUntil([&] {
          std::lock_guard peek(state->lock);
          return !state->events.empty() || dispatcher->QuitRequested();
        });
        guard.lock();
        if (state->events.empty()) {
          event.kind = LoginEvent::Abandon;
        } else {
          event = std::move(state->events.front());
          state->events.pop_front();
        }
      } else {
        state->wake.wait(guard, [&] { return !state->events.empty(); });
        event = std::move(state->events.front());
        state->events.pop_front();
      }
    }
    switch (event.kind) {
      case LoginEvent::Ok:
        done = logIn(event.user, event.password, event.remember);
        break;
      case LoginEvent::Metro: {
        const std::optional<PendingLogin> pending = host.pendingLogin ? host.pendingLogin() : std::nullopt;
        if (pending && !pending->user.empty()) logIn(pending->user, pending->password, pending->remember);
        event.handled->set_value();
        done = true;
        break;
      }
      case LoginEvent::Cancel:
        DebugLog().Status(L"On cancel of login window");
        if (host.markLoginDeclined) host.markLoginDeclined();
        if (host.setClientState) host.setClientState(ClientState_LoggedOut);
        client::settings::Session_StampLoginAction();
        UIServicesProxy().ShowFilterState(kFilterStateLoggedOut);
        loginResult = kLoginShowAgain;
        done = true;
        break;
      case LoginEvent::Abandon:
        loginResult = kLoginShowAgain;
        done = true;
        break;
    }
  }

  {
    std::lock_guard guard(g_openLock);
    if (g_open == state) g_open.reset();
  }
  // Start-screen logins that came too late are answered: nobody waits on.
  {
    std::lock_guard guard(state->lock);
    for (LoginEvent& late : state->events) {
      if (late.handled) late.handled->set_value();
    }
    state->events.clear();
  }
  RunOnUiThread([state] {
    *state->alive = false;
    state->alive = std::make_shared<bool>(true);
    state->window.reset();
  });
  return loginResult;
}

}  // namespace client::shell
