#include "client/shell/progress_manager.h"

#include <chrono>

#include "client/shell/progress_dialog.h"
#include "client/shell/ui_services_proxy.h"
#include "platform/ui/gtk/event_pump.h"

namespace client::shell {

ProgressState DefaultProgressState() {
  ProgressState state;
  state.caption = BundleString(857, L"Please wait");
  state.cancelText = BundleString(856, L"Cancelled.");
  state.statusLine = BundleString(858, L"Working...");
  return state;
}

ProgressHooks InstalledProgressHooks() {
  ProgressHooks hooks;
  hooks.tickMs = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  hooks.pump = [] { platform::ui::PumpPendingEvents(); };
  hooks.makeWindow = [](const platform::ui::BuilderWindow* owner, std::function<void()> onCancel) {
    return CProgressDialog::Create(owner, std::move(onCancel));
  };
  return hooks;
}

CProgressManager::CProgressManager(ProgressHooks hooks) : m_hooks(std::move(hooks)), m_state(DefaultProgressState()) {
  if (m_hooks.tickMs) m_lastPump = m_hooks.tickMs();
}

CProgressManager::~CProgressManager() {
  if (m_initialized && m_window) Stop();
  m_initialized = false;
}

void CProgressManager::Initialize(const platform::ui::BuilderWindow* owner) {
  m_owner = owner;
  m_state = DefaultProgressState();
  m_initialized = true;
}

void CProgressManager::Start() {
  m_cancelled = false;
  m_window.reset();
  if (m_hooks.makeWindow) m_window = m_hooks.makeWindow(m_owner, [this] { m_cancelled = true; });
  // Made hidden: the caller shows it when the work begins.
  m_state.visible = false;
  if (m_window) m_window->Refresh(m_state);
}

void CProgressManager::Stop() {
  m_window.reset();
  m_state = DefaultProgressState();
}

bool CProgressManager::IsCancelled() {
  Pump();
  return m_cancelled;
}

void CProgressManager::ShowProgressBar(bool shown) {
  m_state.barShown = shown;
  Changed();
}

void CProgressManager::ShowCancelButton(bool shown) {
  m_state.cancelShown = shown;
  Changed();
}

void CProgressManager::SetPosition(std::int32_t position) {
  m_state.position = position;
  Changed();
}

std::int32_t CProgressManager::GetPosition() {
  Pump();
  return m_state.position;
}

void CProgressManager::SetVisible(bool visible) {
  m_state.visible = visible;
  Changed();
}

void CProgressManager::SetSubText(const std::wstring& text) {
  m_state.statusLine = text.substr(0, kProgressTextMax);
  Changed();
}

void CProgressManager::SetRange(std::int32_t low, std::int32_t high) {
  m_state.rangeLow = low;
  m_state.rangeHigh = high;
  Changed();
}

void CProgressManager::SetBarColor(std::uint32_t color) {
  m_state.barColor = color;
  Changed();
}

void CProgressManager::Changed() {
  if (m_window) m_window->Refresh(m_state);
  Pump();
}

void CProgressManager::Pump() {
  if (!m_hooks.pump) return;
  const std::uint64_t now = m_hooks.tickMs ? m_hooks.tickMs() : 0;
  if (now - m_lastPump < m_hooks.pumpIntervalMs) return;
  m_lastPump = now;
  ++m_pumps;
  m_hooks.pump();
}

}  // namespace client::shell
