// The toast bridge as the client holds it: libtoastbridge.so loaded from the
// install folder after its signature check, and the toast objects the
// request queue's thread shows notes with.
#pragma once

#include <string>

#include "client/shell/ui_toast.h"
#include "platform/base/win_types.h"

namespace client::shell {

class ToastBridgeModule {
 public:
  ToastBridgeModule() = default;
  ~ToastBridgeModule() { Free(); }
  ToastBridgeModule(const ToastBridgeModule&) = delete;
  ToastBridgeModule& operator=(const ToastBridgeModule&) = delete;

  // Loads "<installDir>/libtoastbridge.so"; false when it is missing, its
  // signature is refused or it lacks its export.
  bool Load(const std::wstring& installDir);
  // Frees the library; the request queue must have stopped using it.
  void Free();
  bool IsLoaded() const { return m_module != nullptr; }
  // Makes toast objects on the calling thread; empty when not loaded.
  UIToastFactory Factory() const;

 private:
  HMODULE m_module = nullptr;
  void* m_create = nullptr;
};

}  // namespace client::shell
