#include <iostream>
#include <string>
#include <vector>

#include "client/usagelog/session_usage_log.h"
#include "client/usagelog/usage_logging_thread.h"
#include "tools/kssettings/kssettings_command.h"

int main(int argc, char** argv) {
  // The session's decisions go to the day's usage log, as in the client; the
  // thread writes what is still queued when it stops.
  client::usagelog::ConnectSessionUsageLog();
  client::usagelog::StartUsageLoggingThread();
  const int result =
      tools::kssettings::RunKsSettings(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  client::usagelog::StopUsageLoggingThread();
  return result;
}
