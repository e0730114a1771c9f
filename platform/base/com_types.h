// The COM-style types that cross a library boundary: an object whose first
// word points to a table of methods in a fixed slot order, IUnknown's three
// first; BSTR strings; and the 16-byte VARIANT, its type, three reserved
// words and one 8-byte field. A date (VT_DATE) is days since 1899-12-30, the
// fraction the time of day, in local time.
//
// Strings and objects in variants pass between libraries, so both sides make
// and free them with the helpers here (malloc and free underneath), never
// with their own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/base/win_types.h"

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using BSTR = wchar_t*;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_DATE = 7;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct IUnknown {
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  WORD reserved1 = 0;
  WORD reserved2 = 0;
  WORD reserved3 = 0;
  union {
    LONG lVal;
    VARIANT_BOOL boolVal;
    double dblVal;
    double date;
    BSTR bstrVal;
    IUnknown* punkVal;
    LONGLONG llVal = 0;
  };
};
static_assert(sizeof(VARIANT) == 16);

// A copy of the text up to its NUL; null for a null text or when memory runs
// out.
inline BSTR SysAllocString(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::wcslen(text);
  auto* copy = static_cast<BSTR>(std::malloc((length + 1) * sizeof(wchar_t)));
  if (copy != nullptr) std::wmemcpy(copy, text, length + 1);
  return copy;
}
inline void SysFreeString(BSTR text) { std::free(text); }

// Releases an object, frees a string, and leaves VT_EMPTY.
inline void VariantClear(VARIANT* value) {
  if (value == nullptr) return;
  if ((value->vt == VT_DISPATCH || value->vt == VT_UNKNOWN) && value->punkVal != nullptr) value->punkVal->Release();
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  value->vt = VT_EMPTY;
  value->llVal = 0;
}
