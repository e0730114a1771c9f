// The system's resume from sleep, as the login manager announces it
// (logind's PrepareForSleep(false) on the system bus, sent by the bus name
// only logind may own), reported on the user-interface thread.
#pragma once

#include <functional>
#include <memory>

namespace platform::ui {

class ResumeWatch {
 public:
  // Starts watching; `resumed` runs on the thread that runs GLib's default
  // loop after each wake. `systemBus` false watches the session bus (tests
  // stand in for logind there).
  static std::unique_ptr<ResumeWatch> Start(std::function<void()> resumed, bool systemBus = true);
  // Stops; `resumed` is not called from then on.
  ~ResumeWatch();
  ResumeWatch(const ResumeWatch&) = delete;
  ResumeWatch& operator=(const ResumeWatch&) = delete;

  // True once the watch is subscribed on the bus.
  bool Subscribed() const;

  struct State;

 private:
  explicit ResumeWatch(std::shared_ptr<State> state);
  std::shared_ptr<State> m_state;
};

}  // namespace platform::ui
