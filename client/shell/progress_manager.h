// The progress of long work that runs on the user-interface thread itself
// (reading usage logs, building reports): a small window with a status
// line, a bar and a cancel button. The work calls the manager as it goes;
// each call applies the state to the window and, at most every pump
// interval, lets the thread's loop handle what waits, so the window (and
// every other window of the client) keeps painting and the cancel button
// answers while the work holds the thread. One progress window at a time.
// User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::ui {
class BuilderWindow;
}

namespace client::shell {

inline constexpr int kTemplateProgress = 179;
inline constexpr std::uint32_t kDefaultBarColor = 0x808080;
// The status line's length; a longer text is cut.
inline constexpr std::size_t kProgressTextMax = 100;

// What the window shows.
struct ProgressState {
  std::wstring caption;
  std::wstring cancelText;  // the status line after a cancel
  std::wstring statusLine;
  bool cancelShown = false;
  bool barShown = false;
  bool visible = true;
  std::int32_t position = 0;
  std::int32_t rangeLow = 0;
  std::int32_t rangeHigh = 100;
  std::uint32_t barColor = kDefaultBarColor;  // 0xBBGGRR
};
// The defaults: caption, cancel text and status line from strings 857, 856
// and 858 of the bundle.
ProgressState DefaultProgressState();

// The window side, made by Start and destroyed by Stop.
class IProgressWindow {
 public:
  virtual ~IProgressWindow() = default;
  // Shows the state (after a cancel the window keeps its cancelled look).
  virtual void Refresh(const ProgressState& state) = 0;
};

struct ProgressHooks {
  // Milliseconds of a steady clock.
  std::function<std::uint64_t()> tickMs;
  // Handles the waiting events of the loop without waiting.
  std::function<void()> pump;
  // The window over `owner` (may be null); `onCancel` runs when the reader
  // cancels. Null when it cannot be made.
  std::function<std::unique_ptr<IProgressWindow>(const platform::ui::BuilderWindow* owner,
                                                 std::function<void()> onCancel)>
      makeWindow;
  std::uint32_t pumpIntervalMs = 50;
};
// The GTK window of template 179, the loop's pump and the steady clock.
ProgressHooks InstalledProgressHooks();

class CProgressManager {
 public:
  explicit CProgressManager(ProgressHooks hooks = InstalledProgressHooks());
  // Stops a running window.
  ~CProgressManager();
  CProgressManager(const CProgressManager&) = delete;
  CProgressManager& operator=(const CProgressManager&) = delete;

  // Binds to the owner window (may be null) and resets the state.
  void Initialize(const platform::ui::BuilderWindow* owner);
  // Clears the cancel and makes the window, hidden.
  void Start();
  // Destroys the window and resets the state.
  void Stop();
  bool IsRunning() const { return m_window != nullptr; }

  // True once the reader cancelled, until the next Start.
  bool IsCancelled();
  void ShowProgressBar(bool shown);
  void ShowCancelButton(bool shown);
  void SetPosition(std::int32_t position);
  std::int32_t GetPosition();
  void SetVisible(bool visible);
  void SetSubText(const std::wstring& text);
  void SetRange(std::int32_t low, std::int32_t high);
  void SetBarColor(std::uint32_t color);

  const ProgressState& State() const { return m_state; }
  // How many times the loop was pumped (tests).
  std::uint64_t PumpCount() const { return m_pumps; }

 private:
  // After each change: the window shows the state, then the loop breathes.
  void Changed();
  void Pump();

  ProgressHooks m_hooks;
  const platform::ui::BuilderWindow* m_owner = nullptr;
  bool m_initialized = false;
  ProgressState m_state;
  bool m_cancelled = false;
  std::unique_ptr<IProgressWindow> m_window;
  std::uint64_t m_lastPump = 0;
  std::uint64_t m_pumps = 0;
};

}  // namespace client::shell
