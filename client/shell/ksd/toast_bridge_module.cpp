#include "client/shell/ksd/toast_bridge_module.h"

#include <memory>

#include "common/loader/platform_library_loader.h"
#include "platform/library/module.h"
#include "toastbridge/nrv_toast.h"

namespace client::shell {
namespace {

class BridgeToast final : public UIToast {
 public:
  explicit BridgeToast(INRVToast* toast) : m_toast(toast) {}
  ~BridgeToast() override { m_toast->Release(); }
  void DisplayToast(const std::wstring& title, const std::wstring& text) override {
    m_toast->DisplayToast(title.c_str(), text.c_str());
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
