#include "client/shell/progress_dialog.h"

#include "client/shell/dialog_template.h"
#include "platform/ui/gtk/builder_controls.h"

namespace client::shell {

namespace {
constexpr const char* kIdBar = "1113";
constexpr const char* kIdStatus = "1114";
constexpr const char* kIdCancelButton = "2";
}  // namespace

std::unique_ptr<CProgressDialog> CProgressDialog::Create(const platform::ui::BuilderWindow* owner,
                                                         std::function<void()> onCancel) {
  auto window = LoadDialogTemplate(kTemplateProgress, DialogProductName());
  if (window == nullptr) return nullptr;
  platform::ui::SetOwnerWindow(*window, owner);
  auto dialog = std::unique_ptr<CProgressDialog>(new CProgressDialog(std::move(window), std::move(onCancel)));
  dialog->m_window->OnClicked(kIdCancelButton, [raw = dialog.get()] { raw->Cancel(); });
  dialog->m_window->OnKeyPress([raw = dialog.get()](unsigned key, bool) {
    if (key != platform::ui::kKeyEscape) return false;
    raw->Cancel();
    return true;
  });
  return dialog;
}

CProgressDialog::CProgressDialog(std::unique_ptr<platform::ui::BuilderWindow> window, std::function<void()> onCancel)
    : m_window(std::move(window)), m_onCancel(std::move(onCancel)) {}

CProgressDialog::~CProgressDialog() = default;

void CProgressDialog::Refresh(const ProgressState& state) {
  if (m_cancelled) return;
  platform::ui::BuilderWindow& w = *m_window;
  const bool full = !m_everApplied;
  if (full || state.cancelShown != m_applied.cancelShown) {
    platform::ui::SetShown(w, kIdCancelButton, state.cancelShown);
    w.SetSensitive(kIdCancelButton, state.cancelShown);
  }
  if (full || state.barShown != m_applied.barShown) platform::ui::SetShown(w, kIdBar, state.barShown);
  if (full || state.barColor != m_applied.barColor) platform::ui::SetProgressColor(w, kIdBar, state.barColor);
  if (state.barShown) {
    const double span = static_cast<double>(state.rangeHigh) - state.rangeLow;
    platform::ui::SetProgressFraction(w, kIdBar, span > 0 ? (state.position - state.rangeLow) / span : 0.0);
  }
  if (full || state.caption != m_applied.caption) w.SetText(kDialogRoot, state.caption);
  w.SetText(kIdStatus, state.statusLine);
  if (full || state.visible != m_applied.visible) {
    if (state.visible) w.Show();
    else w.Hide();
    // Show() shows every control: the hidden ones are hidden again.
    if (state.visible) {
      platform::ui::SetShown(w, kIdCancelButton, state.cancelShown);
      platform::ui::SetShown(w, kIdBar, state.barShown);
    }
  }
  m_applied = state;
  m_everApplied = true;
}

void CProgressDialog::Cancel() {
  // Escape cancels only work that offers a cancel.
  if (m_cancelled || !m_applied.cancelShown) return;
  m_cancelled = true;
  if (m_onCancel) m_onCancel();
  platform::ui::SetShown(*m_window, kIdCancelButton, false);
  platform::ui::SetShown(*m_window, kIdBar, false);
  platform::ui::SetProgressFraction(*m_window, kIdBar, 0);
  m_window->SetText(kIdStatus, m_applied.cancelText);
}

}  // namespace client::shell
