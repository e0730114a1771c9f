#include "updater/refreshd.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "common/loader/platform_library_loader.h"
#include "common/refreshd/refreshd_names.h"
#include "common/system/service_helper.h"
#include "platform/folders/known_folders.h"
#include "platform/text/codec.h"
#include "updater/itunes_controls.h"
#include "updater/update_package.h"
#include "updater/update_request.h"
#include "updater/update_staging.h"

namespace updater {

namespace {

using platform::qmx::IQmxControl;

void WriteStderr(std::wstring_view line) {
  const std::string text = "refreshd: " + platform::text::WideToUtf8(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::wstring PeerText(const platform::pipe::PeerCredentials& peer) {
  return L"uid " + std::to_wstring(peer.uid) + L" pid " + std::to_wstring(peer.pid);
}

}  // namespace

CRefreshd::CRefreshd(RefreshdOptions options) : m_options(std::move(options)) {
  if (m_options.stagingFolder.empty()) {
    m_options.stagingFolder = platform::folders::UnderRoot("/var/lib/kinshield/refreshd");
  }
  if (m_options.trustRootFile.empty()) m_options.trustRootFile = platform::folders::TrustRootFile();
}

CRefreshd::~CRefreshd() { StopServing(); }

bool CRefreshd::StartServing() {
  m_stopping.Reset();
  CleanStaging();
  PipeServerOptions options;
  options.log = [this](std::wstring_view line) { Log(line); };
  return CreateCommunicationPipe(common::refreshd::kUpdatePipeName, *this, options);
}

void CRefreshd::StopServing() {
  m_stopping.Set();
  Stop();
}

void CRefreshd::CleanStaging() {
  const std::wstring folder = platform::text::Utf8ToWide(m_options.stagingFolder.string());
  const StagingCleanup cleanup = CleanStagingFolder(m_options.stagingFolder);
  if (!cleanup.usable) {
    Log(L"the staging folder " + folder + L" is not a folder of root's alone; no update can run");
    return;
  }
  if (cleanup.removed > 0) {
    Log(L"removed " + std::to_wstring(cleanup.removed) + L" staging folder(s) an earlier run left in " + folder);
  }
  if (cleanup.inUse > 0) {
    Log(L"kept " + std::to_wstring(cleanup.inUse) + L" staging folder(s) in " + folder +
        L" that a running installer still uses");
  }
  if (cleanup.failed > 0) {
    Log(L"could not remove " + std::to_wstring(cleanup.failed) + L" staging folder(s) in " + folder);
  }
}

void CRefreshd::Log(std::wstring_view line) const {
  if (m_options.log) {
    m_options.log(line);
  } else {
    WriteStderr(line);
  }
}

bool CRefreshd::HandleRequest(const std::wstring& request, const platform::pipe::PeerCredentials& peer,
                              std::wstring& answer) {
  switch (ClassifyUpdateRequest(request)) {
    case UpdateRequestKind::Update:
      HandleUpdate(peer);
      break;
    case UpdateRequestKind::ITunes: {
      const auto controls = ParseITunesControlsRequest(request);
      if (!peer.valid) {
        Log(L"media-player controls refused: the sender is not known");
      } else if (WriteITunesControls(controls, peer.uid) == ITunesWriteResult::Refused) {
        Log(L"media-player controls refused (keys outside the player's key) from " + PeerText(peer));
      }
      break;
    }
    case UpdateRequestKind::Service: {
      const bool started = m_options.startCoreService
                               ? m_options.startCoreService()
                               : common::system::CServiceHelper().StartServiceThroughQmx(
                                     common::refreshd::kCoreServiceName);
      if (!started) Log(L"the filtering core service could not be started");
      break;
    }
    case UpdateRequestKind::None:
      break;
  }
  answer = common::refreshd::kAckReply;
  return false;
}

void CRefreshd::HandleUpdate(const platform::pipe::PeerCredentials& peer) {
  const std::filesystem::path client =
      m_options.clientProgram.empty() ? InstalledClientProgram() : m_options.clientProgram;
  const UpdateCaller caller = JudgeUpdateCaller(peer, client);
  if (!MayRunUpdates(caller)) {
    Log(L"update refused: requested by " + std::wstring(UpdateCallerName(caller)) + L" (" + PeerText(peer) + L")");
    return;
  }
  UpdateRunOptions options;
  options.stagingFolder = m_options.stagingFolder;
  options.trustRootFile = m_options.trustRootFile;
  options.wait = m_options.installerWait;
  options.stopFd = m_stopping.PollFd();
  options.log = [this](std::wstring_view line) { Log(line); };
  const UpdateOutcome outcome = RunUpdatePackage({peer.uid, peer.gid}, options);
  Log(L"update requested by " + std::wstring(UpdateCallerName(caller)) + L" (" + PeerText(peer) +
      L"): " + UpdateOutcomeName(outcome));
}

// The service process. The dispatcher calls plain functions, so the pieces
// they share are process-wide, made by the entry and dropped before it
// returns.
namespace {

std::atomic<IQmxControl*> g_control{nullptr};
std::atomic<platform::Event*> g_stopEvent{nullptr};

void ReportState(DWORD state) {
  if (IQmxControl* control = g_control.load()) {
    control->SetServiceState(common::refreshd::kUpdateServiceName, state);
  }
}

DWORD ServiceCtrlHandler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    ReportState(SERVICE_STOP_PENDING);
    if (platform::Event* event = g_stopEvent.load()) event->Set();
    return ERROR_SUCCESS;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void ServiceMain(DWORD, wchar_t**) {
  IQmxControl* control = g_control.load();
  platform::Event* stop = g_stopEvent.load();
  if (control == nullptr || stop == nullptr) return;
  if (FAILED(control->RegisterServiceHandler(common::refreshd::kUpdateServiceName, &ServiceCtrlHandler, nullptr))) {
    return;
  }
  if (FAILED(control->SetServiceState(common::refreshd::kUpdateServiceName, SERVICE_RUNNING))) return;
  {
    CRefreshd refreshd;
    // Without its pipe the service still reports running, as a failed pipe
    // start leaves it; the line says why nobody is served.
    if (!refreshd.StartServing()) WriteStderr(L"cannot serve the pipe BKWCore_Update");
    stop->Wait(INFINITE);
    refreshd.StopServing();
  }
  control->SetServiceState(common::refreshd::kUpdateServiceName, SERVICE_STOPPED);
}

}  // namespace

int RefreshdProcessMain() {
  void* object = nullptr;
  if (common::loader::NotComDllGetInterface(platform::qmx::kQmxLibraryName, platform::qmx::kQmxControlInterface,
                                            &object, nullptr) != S_OK ||
      object == nullptr) {
    WriteStderr(L"cannot obtain the module service's control object");
    return 1;
  }
  return RunRefreshdService(static_cast<IQmxControl*>(object));
}

int RunRefreshdService(IQmxControl* control) {
  if (control == nullptr) return 1;
  g_control = control;
  auto stop = std::make_unique<platform::Event>(platform::Event::Kind::Manual, false);
  g_stopEvent = stop.get();
  const platform::qmx::QmxServiceTableEntry table[] = {{common::refreshd::kUpdateServiceName, &ServiceMain},
                                                       {nullptr, nullptr}};
  int exitCode = 0;
  if (!control->RunServiceDispatcher(table, 1, common::refreshd::kUpdateServiceName)) {
    exitCode = static_cast<int>(control->GetLastError());
    WriteStderr(L"the service dispatcher did not run (" + std::to_wstring(exitCode) + L")");
  }
  g_stopEvent = nullptr;
  stop.reset();
  if (IQmxControl* held = g_control.exchange(nullptr)) held->Release();
  return exitCode;
}

}  // namespace updater
