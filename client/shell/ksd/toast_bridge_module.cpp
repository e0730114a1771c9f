#include "client/shell/ksd/toast_bridge_module.h"

#include <memory>

#include "common/loader/platform_library_loader.h"
#include "common/log/lw_logger.h"
#include "platform/library/module.h"
#include "toastbridge/nrv_toast.h"

namespace client::shell {
namespace {

constexpr DWORD kInfo = 2;
constexpr DWORD kWarning = 4;

class BridgeToast final : public UIToast {
 public:
  explicit BridgeToast(INRVToast* toast) : m_toast(toast) {}
  ~BridgeToast() override { m_toast->Release(); }
  // Every note also goes to the main log, as on a desktop without
  // notifications (a client with no session bus shows nothing).
  void DisplayToast(const std::wstring& title, const std::wstring& text) override {
    auto& log = common::log::LWLogger::Instance();
    log.Log(kInfo, L"CPCAppApp::ShowNote:%s: %s", title.c_str(), text.c_str());
    if (m_toast->DisplayToast(title.c_str(), text.c_str()) < 0)
      log.Log(kWarning, L"CPCAppApp::ShowNote:the desktop's notification service did not take the note");
  }

 private:
  INRVToast* m_toast;
};

}  // namespace

bool ToastBridgeModule::Load(const std::wstring& installDir) {
  if (m_module != nullptr) return true;
  HMODULE module = nullptr;
  if (common::loader::LoadCheckedPlatformLibrary(installDir + L"/" + kToastBridgeFileName, &module) != S_OK) return false;
  FARPROC create = GetProcAddress(module, kCreateNRVToastExport);
  if (create == nullptr) {
    FreeLibrary(module);
    return false;
  }
  m_module = module;
  m_create = reinterpret_cast<void*>(create);
  return true;
}

void ToastBridgeModule::Free() {
  if (m_module == nullptr) return;
  FreeLibrary(m_module);
  m_module = nullptr;
  m_create = nullptr;
}

UIToastFactory ToastBridgeModule::Factory() const {
  if (m_create == nullptr) return {};
  auto create = reinterpret_cast<CreateNRVToastFunction>(m_create);
  return [create]() -> std::unique_ptr<UIToast> {
    INRVToast* toast = create();
    if (toast == nullptr) return nullptr;
    return std::make_unique<BridgeToast>(toast);
  };
}

}  // namespace client::shell
