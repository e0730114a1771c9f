#include "client/shell/app_message_box.h"

#include <cstdio>
#include <mutex>

#include "common/log/lw_logger.h"
#include "platform/text/codec.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/ui_dispatcher.h"

namespace {

constexpr DWORD kLogError = 8;

std::mutex g_captionLock;
std::wstring g_caption = L"Kinshield";

int AnswerWithoutWindow(const std::wstring& text, unsigned flags) {
  const int answer = platform::ui::DefaultAnswer(flags);
  common::log::LWLogger::Instance().Log(kLogError, L"AppMessageBox:%s", text.c_str());
  const std::string line = platform::text::WideToUtf8(AppMessageBoxCaption() + L": " + text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return answer;
}

}  // namespace

void SetAppMessageBoxCaption(const std::wstring& caption) {
  std::lock_guard lock(g_captionLock);
  g_caption = caption;
}

std::wstring AppMessageBoxCaption() {
  std::lock_guard lock(g_captionLock);
  return g_caption;
}

int AppMessageBox(const std::wstring& text, unsigned flags) {
  flags |= platform::ui::MB_TOPMOST | platform::ui::MB_SETFOREGROUND;
  platform::ui::UiDispatcher* dispatcher = platform::ui::UiDispatcher::Current();
  if (dispatcher == nullptr || !platform::ui::HasDisplay()) return AnswerWithoutWindow(text, flags);
  const std::wstring caption = AppMessageBoxCaption();
  int answer = 0;
  // On the user-interface thread this runs at once (the box's own loop
  // keeps the dispatcher's work going); a worker waits for it.
  if (!dispatcher->RunAndWait([&] { answer = platform::ui::RunMessageBox(text, caption, flags); })) {
    return AnswerWithoutWindow(text, flags);
  }
  return answer;
}
