// The progress window of template 179: status line (1114), bar (1113) and
// cancel button (2), kept above its owner. A cancel (the button or Escape)
// tells the owner once, hides the button and the bar and shows the cancel
// text; the window then keeps that look until it is destroyed.
#pragma once

#include <functional>
#include <memory>

#include "client/shell/progress_manager.h"
#include "platform/ui/gtk/builder_window.h"

namespace client::shell {

class CProgressDialog final : public IProgressWindow {
 public:
  // Hidden until a state shows it; null without the template or a display.
  static std::unique_ptr<CProgressDialog> Create(const platform::ui::BuilderWindow* owner,
                                                 std::function<void()> onCancel);
  ~CProgressDialog() override;

  void Refresh(const ProgressState& state) override;
  void Cancel();

  platform::ui::BuilderWindow& Window() { return *m_window; }

 private:
  CProgressDialog(std::unique_ptr<platform::ui::BuilderWindow> window, std::function<void()> onCancel);

  std::unique_ptr<platform::ui::BuilderWindow> m_window;
  std::function<void()> m_onCancel;
  bool m_cancelled = false;
  ProgressState m_applied;
  bool m_everApplied = false;
};

}  // namespace client::shell
