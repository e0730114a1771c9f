// Our stand-in for the access-protection filter's library: the filter is
// the access-control engine's enforcement (libnrvkvga.so), so the query
// object only says which version of the platform it belongs to.
#include <cstring>
#include <new>

#include "platform/base/ref_counted.h"
#include "platform/base/win_types.h"
#include "platform/nrvapfa/apfilt_query.h"

namespace {

class ApFiltQuery final : public platform::RefCounted<NrvApfa::IApFiltQuery> {
 public:
  const wchar_t* GetVersionText() override { return L"1.0 (Linux)"; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT NotComDllGetInterface(const char* interfaceName,
                                                                                void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (interfaceName == nullptr) return E_INVALIDARG;
  if (std::strcmp(interfaceName, NrvApfa::kApFiltQueryInterface) != 0) return E_NOINTERFACE;
  auto* query = new (std::nothrow) ApFiltQuery;
  if (query == nullptr) return E_OUTOFMEMORY;
  *object = static_cast<NrvApfa::IApFiltQuery*>(query);
  return S_OK;
}
