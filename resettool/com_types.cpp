#include "resettool/com_types.h"

#include <cwchar>
#include <new>

namespace resettool {

BSTR SysAllocString(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::wcslen(text);
  auto* copy = new (std::nothrow) wchar_t[length + 1];
  if (copy != nullptr) std::wmemcpy(copy, text, length + 1);
  return copy;
}

void SysFreeString(BSTR text) { delete[] text; }

void VariantClear(VARIANT* value) {
  if (value == nullptr) return;
  if ((value->vt == VT_UNKNOWN || value->vt == VT_DISPATCH) && value->punkVal != nullptr) value->punkVal->Release();
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  value->vt = VT_EMPTY;
  value->llVal = 0;
}

}  // namespace resettool
