// lwsetup: the configuration tool (configtool/setup_flow.h). Its command
// line is its arguments joined with one blank.
#include <memory>
#include <string>

#include "common/log/lw_logger.h"
#include "configtool/setup_flow.h"
#include "platform/text/codec.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/ui_dispatcher.h"

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  // The start-failure box is a window on the desktop, shown by this thread
  // as the user-interface thread; without a desktop it goes to the log and
  // standard error.
  std::unique_ptr<platform::ui::UiDispatcher> dispatcher;
  if (platform::ui::OpenDisplay("lwsetup")) {
    dispatcher = std::make_unique<platform::ui::UiDispatcher>();
    platform::ui::UiDispatcher::SetCurrent(dispatcher.get());
  }
  common::log::LWLogger::Instance().Open(L"lwsetup");
  const int code = configtool::RunSetup(configtool::ParseSetupCommand(platform::text::Utf8ToWide(line)));
  common::log::LWLogger::Instance().Close();
  platform::ui::UiDispatcher::SetCurrent(nullptr);
  return code;
}
