#include "client/shell/ksd/resource_bundle_load.h"

#include <chrono>
#include <thread>

#include "common/log/lw_logger.h"

namespace client::shell {
namespace {

constexpr DWORD kTrace = 1;
constexpr DWORD kError = 8;
constexpr int kRounds = 3;
constexpr DWORD kRoundPauseMs = 1000;

}  // namespace

std::shared_ptr<const platform::resources::ResourceModule> LoadResourceBundle(const std::wstring& locale,
                                                                              BundleLoadHooks hooks) {
  if (!hooks.load) hooks.load = [](const std::string& name) { return platform::resources::ResourceModule::Load(name); };
  if (!hooks.sleep) hooks.sleep = [](DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  auto& log = common::log::LWLogger::Instance();
  for (int round = 0; round < kRounds; ++round) {
    if (locale.empty()) {
      log.Log(kError, L"CPCAppApp::InitInstance:ISOLocale is empty");
    } else {
      log.Log(kTrace, L"CPCAppApp::InitInstance:ISOLocale - %s", locale.c_str());
    }
    for (const std::string& name : BundleCandidates(locale)) {
      if (auto module = hooks.load(name)) return module;
    }
    hooks.sleep(kRoundPauseMs);
  }
  return nullptr;
}

}  // namespace client::shell
