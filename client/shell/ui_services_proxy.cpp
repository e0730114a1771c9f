#include "client/shell/ui_services_proxy.h"

#include <memory>

#include "client/shell/ui_request.h"
#include "client/shell/ui_request_manager.h"

bool UIServicesProxy::RunTimedCallback(CTimedCallbackRepeating* callback) {
  if (callback == nullptr) return false;
  auto request = std::make_unique<CUIRequestCallback>(0, callback);
  if (!GetUIRequestManager().Post(request.get())) return false;  // still ours: freed here
  request.release();
  return true;
}
