// A library that reports its version the way the suite's libraries do, for
// the tests of the version look-up. Built twice: once answering, once failing.
#include "platform/base/win_types.h"

extern "C" __attribute__((visibility("default"))) HRESULT DllGetVersion(DLLVERSIONINFO* info) {
#ifdef KS_VERSION_MODULE_FAILS
  (void)info;
  return E_FAIL;
#else
  if (info == nullptr || info->cbSize != 20 || info->dwMajorVersion != 0 || info->dwMinorVersion != 0) {
    return E_INVALIDARG;
  }
  info->dwMajorVersion = 6;
  info->dwMinorVersion = 0x12345;  // only the low 16 bits count
  info->dwBuildNumber = 7601;
  info->dwPlatformID = 2;
  return S_OK;
#endif
}
