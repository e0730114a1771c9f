#include "configtool/setup_flow.h"

#include <optional>

#include <chrono>
#include <cwchar>
#include <thread>
#include <vector>

#include "client/server/locale_names.h"
#include "client/server/product_settings.h"
#include "client/shell/app_message_box.h"
#include "client/shell/bundle_candidates.h"
#include "client/shell/lsp/lsp_handler.h"
#include "configtool/client_running.h"
#include "configtool/listener_pipe_link.h"
#include "common/loader/platform_library_loader.h"
#include "common/log/lw_logger.h"
#include "platform/folders/known_folders.h"
#include "platform/library/module.h"
#include "platform/resources/resource_module.h"
#include "platform/text/codec.h"
#include "platform/ui/gtk/message_box.h"
#include "toastbridge/nrv_toast.h"

namespace configtool {
namespace {

constexpr const wchar_t* kProductName = L"Kinshield";
// What the client reads of a log-in request's answer.
constexpr std::size_t kAnswerLimit = 512;
constexpr std::size_t kLoginAnswerLimit = 2048;

std::wstring Format(const std::wstring& pattern, const std::wstring& argument) {
  std::wstring out;
  const std::size_t at = pattern.find(L"%s");
  if (at == std::wstring::npos) return pattern;
  out = pattern.substr(0, at) + argument + pattern.substr(at + 2);
  return out;
}

std::shared_ptr<const platform::resources::ResourceModule> Bundle(const std::wstring& language) {
  return platform::resources::ResourceModule::Load("ksdloc_" + platform::text::WideToUtf8(language));
}

}  // namespace

void ShowStartFailure() {
  const unsigned flags = platform::ui::MB_OK | platform::ui::MB_ICONWARNING;
  const auto bundle = Bundle(client::server::GetLocale(nullptr));
  if (bundle == nullptr) {
    ::SetAppMessageBoxCaption(L"Error running Kinshield");
    ::AppMessageBox(L"Kinshield could not be started.  You may need to reinstall the software.", flags);
    return;
  }
  const std::wstring text = bundle->LoadString(862);
  if (text.size() <= 1) return;
  ::SetAppMessageBoxCaption(Format(bundle->LoadString(863), kProductName));
  ::AppMessageBox(Format(text, kProductName), flags);
}

void ShowRootRefusal() {
  ::SetAppMessageBoxCaption(kProductName);
  ::AppMessageBox(L"Kinshield's settings are opened in a family member's own client, and root is no family "
                  L"member: no client is started for root. Open Kinshield from the member's desktop session.",
                  platform::ui::MB_OK | platform::ui::MB_ICONWARNING);
}

void ShowNoConsoleSession() {
  ::SetAppMessageBoxCaption(kProductName);
  ::AppMessageBox(L"Kinshield's settings open in the client of the member at this computer's screen, and no "
                  L"session has the screen now (none is the console's active session). Open Kinshield from the "
                  L"desktop session at the screen.",
                  platform::ui::MB_OK | platform::ui::MB_ICONWARNING);
}

int CreateToastShortcut() {
  HMODULE bridge = nullptr;
  if (common::loader::LoadCheckedPlatformLibrary(client::server::GetInstallDir() + L"/" + kToastBridgeFileName,
                                                 &bridge) != S_OK) {
    return 0;
  }
  std::wstring language = L"en";
  if (client::server::IsCobranded()) {
    language = client::server::GetLocale(nullptr);
  } else if (client::server::GetDisableMUI() == 0) {
    // A language that cannot be read leaves English.
    if (const DWORD lcid = client::server::GetUiLanguageLcid(); lcid != 0) {
      language = client::server::LcidToLocaleName(lcid);
    }
  }
  std::shared_ptr<const platform::resources::ResourceModule> bundle;
  for (int round = 0; round < 2 && bundle == nullptr; ++round) {
    // The language, its first two letters, then English as it ships.
    for (const std::string& name : client::shell::BundleCandidates(language)) {
      if ((bundle = platform::resources::ResourceModule::Load(name)) != nullptr) break;
    }
    if (bundle == nullptr && round == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (bundle == nullptr) return 0;
  auto create = reinterpret_cast<CreateNRVToastFunction>(GetProcAddress(bridge, kCreateNRVToastExport));
  if (create == nullptr) return 0;
  const std::wstring linkName = bundle->LoadString(776);
  if (linkName.size() <= 1) return 0;
  INRVToast* toast = create();
  if (toast == nullptr) return 0;
  const std::int32_t result = toast->CreateShortcut(linkName.c_str());
  toast->Release();
  return result >= 0 ? 1 : 0;
}

int RunSetup(const SetupCommand& command, ClientPortConnection::Options options) {
  auto& log = common::log::LWLogger::Instance();
  if (command.action == SetupAction::kCreateShortcut) return CreateToastShortcut();
  // A client started here would be root's own: a client for no member, with
  // its settings in root's home, which outlive the suite.
  if ((options.callerUid ? options.callerUid() : platform::folders::CurrentUid()) == 0) {
    log.Log(8, L"lwsetup:run as root, which is no family member: no client is started");
    ShowRootRefusal();
    return 0;
  }
  unsigned char guid[16];
  if (!client::shell::CLSPHandler::GetProviderGuid(L"1", guid)) {
    // The client is started first here too, also to close its windows.
    const bool running = options.ensureClient ? options.ensureClient() : EnsureClientRunning();
    const std::optional<std::wstring> pipe = options.listenerPipe ? options.listenerPipe() : ConsoleListenerPipe();
    if (!running) {
      log.Log(8, L"lwsetup:the client could not be started");
      ShowStartFailure();
      return 0;
    }
    if (!pipe) {
      log.Log(8, L"lwsetup:no session has the console");
      ShowNoConsoleSession();
      return 0;
    }
    if (!QueryClientOverPipe(*pipe, RequestBody(command))) {
      log.Log(4, L"lwsetup:the client did not answer on %s", pipe->c_str());
    }
    return 0;
  }
  ClientPortConnection connection(std::move(options));
  if (!connection.Connect()) {
    log.Log(8, L"lwsetup:%s", platform::text::Utf8ToWide(connection.Why()).c_str());
    ShowStartFailure();
    return 0;
  }
  connection.Send(RequestText(command),
                  command.action == SetupAction::kAutoLogin ? kLoginAnswerLimit : kAnswerLimit);
  connection.Close();
  return 0;
}

}  // namespace configtool
