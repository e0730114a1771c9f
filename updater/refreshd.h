// The update service: CRefreshd serves the pipe "BKWCore_Update" (a service
// pipe in the root-owned socket folder) one request at a time and answers
// "ACK" to every request that reaches it, after its work:
//   "UPDATE" anywhere   run the recorded package (update_package.h), taken
//                       only from root or the installed client of a
//                       logged-on user (update_caller.h)
//   "ITUNES..."         write the media player's controls (itunes_controls.h)
//   "SERVICE..."        start the filtering core "nrvbkwcore" through the
//                       module service; no other service, whatever follows
// Refusals and failures are logged and answered "ACK" all the same.
//
// The program runs it as a service under the module service's dispatcher:
// in the foreground, reporting to systemd where systemd started it, and
// stopping on SIGTERM (the pipe's socket goes with the stop).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/pipeserver/named_pipe_server.h"
#include "platform/qmx/qmx_control.h"
#include "platform/sync/event.h"
#include "updater/update_caller.h"

namespace updater {

struct RefreshdOptions {
  std::filesystem::path stagingFolder;  // empty: the service's own folder (update_staging.h)
  std::filesystem::path trustRootFile;  // empty: the install's trusted roots
  std::chrono::milliseconds installerWait{600000};
  // The installed client program; empty: read from the install at each request.
  std::filesystem::path clientProgram;
  // Starts the filtering core; empty: through the module service.
  std::function<bool()> startCoreService;
  // Where log lines go; empty: standard error.
  std::function<void(std::wstring_view line)> log;
};

class CRefreshd : public CNamedPipeServer {
 public:
  explicit CRefreshd(RefreshdOptions options = {});
  ~CRefreshd() override;

  bool HandleRequest(const std::wstring& request, const platform::pipe::PeerCredentials& peer,
                     std::wstring& answer) override;

  // Removes what earlier runs left in the staging folder (update_staging.h),
  // then starts serving the update pipe; false when the pipe cannot be
  // made.
  bool StartServing();
  // Stops waiting for a running installer (left running) and stops serving.
  void StopServing();

 private:
  void HandleUpdate(const platform::pipe::PeerCredentials& peer);
  void CleanStaging();
  void Log(std::wstring_view line) const;

  RefreshdOptions m_options;
  platform::Event m_stopping{platform::Event::Kind::Manual, false};
};

// The program's entry: obtains the module service's control object through
// the platform-library loader and runs the service. 0 when the service ran,
// 1 when the module service cannot be had, the dispatcher's error when it did
// not run.
int RefreshdProcessMain();
// As RefreshdProcessMain with the control object given (one reference).
int RunRefreshdService(platform::qmx::IQmxControl* control);

}  // namespace updater
