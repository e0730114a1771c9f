// The entry point of libnrvbkwcore.so, under its two names: the plain one
// and the C++ form of NotComDllGetInterfaceBKW. The version script
// (nrvbkwcore.map) exports these two and nothing else, so the client's own
// copies of the shared classes never replace the library's.
#include "core/clientlib/nrvbkwcore.h"
#include "core/clientlib/parental_ctrl.h"

#define KS_EXPORT __attribute__((visibility("default")))

extern "C" KS_EXPORT HRESULT NotComDllGetInterface(const char* interfaceName, void** object) {
  return core::clientlib::GetLibraryInterface(interfaceName, object);
}

KS_EXPORT HRESULT NotComDllGetInterfaceBKW(const char* interfaceName, void** object) {
  return core::clientlib::GetLibraryInterface(interfaceName, object);
}
