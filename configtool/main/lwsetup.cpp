// lwsetup: the configuration tool (configtool/setup_flow.h). Its command
// line is its arguments joined with one blank.
#include <string>

#include "common/log/lw_logger.h"
#include "configtool/setup_flow.h"
#include "platform/text/codec.h"
#include "platform/ui/gtk/display.h"

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  // The start-failure box needs the desktop; without one it goes to the log
  // and standard error.
  platform::ui::OpenDisplay("lwsetup");
  common::log::LWLogger::Instance().Open(L"lwsetup");
  const int code = configtool::RunSetup(configtool::ParseSetupCommand(platform::text::Utf8ToWide(line)));
  common::log::LWLogger::Instance().Close();
  return code;
}
