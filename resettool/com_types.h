// The earlier product's configuration-server interfaces as the reset tool
// calls them: COM-style objects whose first word points to a table of
// methods in a fixed slot order (slots 0 to 2 are IUnknown's). The slots the
// tool does not call are kept as reserved entries so that every slot number
// matches the server's. IUnknown, VARIANT and strings are the platform's
// (platform/base/com_types.h).
#pragma once

#include <cstdint>

#include "platform/base/com_types.h"
#include "platform/base/win_types.h"

namespace resettool {

// {6058502E-6069-43F4-B733-128649A20BD5}
inline constexpr IID IID_IServerClassObject = {0x6058502E, 0x6069, 0x43F4, {0xB7, 0x33, 0x12, 0x86, 0x49, 0xA2, 0x0B, 0xD5}};
// {A7DF8E82-3FD7-45B1-B16F-5ABC14CAB830}
inline constexpr IID IID_IConfigServer = {0xA7DF8E82, 0x3FD7, 0x45B1, {0xB1, 0x6F, 0x5A, 0xBC, 0x14, 0xCA, 0xB8, 0x30}};
// {FB010785-9D62-450C-B81B-F3EF3B00C4D9}
inline constexpr IID IID_IConfigItem = {0xFB010785, 0x9D62, 0x450C, {0xB8, 0x1B, 0xF3, 0xEF, 0x3B, 0x00, 0xC4, 0xD9}};
// {BAE1A4B8-5DD2-45BE-A91C-405A5F0D5CF7}
inline constexpr IID IID_IConfigCollection = {0xBAE1A4B8, 0x5DD2, 0x45BE, {0xA9, 0x1C, 0x40, 0x5A, 0x5F, 0x0D, 0x5C, 0xF7}};
// {B2C86B23-DE6A-4B0E-A4C2-0EF039A0392A}
inline constexpr IID IID_ISiteList = {0xB2C86B23, 0xDE6A, 0x4B0E, {0xA4, 0xC2, 0x0E, 0xF0, 0x39, 0xA0, 0x39, 0x2A}};
// {7EF02FB9-1BDD-4E3D-8670-0455A8F917C4}
inline constexpr IID IID_IUserManager = {0x7EF02FB9, 0x1BDD, 0x4E3D, {0x86, 0x70, 0x04, 0x55, 0xA8, 0xF9, 0x17, 0xC4}};
// {00020404-0000-0000-C000-000000000046}
inline constexpr IID IID_IEnumVARIANT = {0x00020404, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// {7EB483B0-414C-4B45-A46C-CF4620531F8F}
inline constexpr CLSID CLSID_ConfigServer = {0x7EB483B0, 0x414C, 0x4B45, {0xA4, 0x6C, 0xCF, 0x46, 0x20, 0x53, 0x1F, 0x8F}};
// {26608B46-476A-4BF1-9CC6-AFEA28EBBC17}
inline constexpr CLSID CLSID_UserManager = {0x26608B46, 0x476A, 0x4BF1, {0x9C, 0xC6, 0xAF, 0xEA, 0x28, 0xEB, 0xBC, 0x17}};

// In-process server, in-process handler, local server and remote server.
inline constexpr DWORD kClassContextAll = 23;

struct IServerClassObject : IUnknown {
  virtual HRESULT CreateInstance(const IID& iid, void** object) = 0;  // slot 3
};

struct IConfigServer : IUnknown {
  virtual HRESULT GetValue(LONG item, VARIANT* value, LONG* result) = 0;  // slot 3
};

struct IConfigItem : IUnknown {
  virtual HRESULT GetValue(LONG item, VARIANT* value, LONG* result) = 0;  // slot 3
  virtual HRESULT SetValue(LONG item, VARIANT value, LONG* result) = 0;   // slot 4
  virtual HRESULT Apply(LONG* result) = 0;                                // slot 5
};

struct IConfigCollection : IUnknown {
  virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;  // slot 3
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT RemoveAll(LONG* result) = 0;  // slot 6
  virtual HRESULT Apply(LONG* result) = 0;      // slot 7
  virtual HRESULT get_Count(LONG* count) = 0;   // slot 8
};

struct ISiteList : IUnknown {
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT RemoveAll(LONG* result) = 0;  // slot 6
  virtual HRESULT Apply(LONG* result) = 0;      // slot 7
  virtual HRESULT get_Count(LONG* count) = 0;   // slot 8
};

struct IEnumVARIANT : IUnknown {
  virtual HRESULT Next(ULONG count, VARIANT* values, ULONG* fetched) = 0;  // slot 3
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumVARIANT** copy) = 0;
};

struct IUserAccount : IUnknown {
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT GetUserType(LONG* value, LONG* result) = 0;   // slot 4
  virtual HRESULT GetUserRole(LONG* value, LONG* result) = 0;   // slot 5
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT GetAdminFlag(LONG* value, LONG* result) = 0;  // slot 7
};

struct IUserManager : IUnknown {
  virtual HRESULT GetUserBySession(LONG sessionId, IUserAccount** user, LONG* result) = 0;  // slot 3
};

// The export every in-process server offers for its class objects.
inline constexpr const char* kClassObjectEntryPoint = "DllGetClassObject";
using ClassObjectEntryPoint = HRESULT (*)(const CLSID& clsid, const IID& iid, void** object);

// A server call failed: a negative HRESULT, or a result whose low 17 bits
// are not zero.
inline bool ComCallFailed(HRESULT hr, LONG result) { return hr < 0 || (result & 0x1FFFF) != 0; }

// Releases on scope exit.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { Reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }
  T** Out() {
    Reset();
    return &m_object;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  void Reset() {
    if (m_object != nullptr) m_object->Release();
    m_object = nullptr;
  }

 private:
  T* m_object = nullptr;
};

// Clears on scope exit.
struct ScopedVariant {
  VARIANT value;
  ScopedVariant() = default;
  ~ScopedVariant() { VariantClear(&value); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
};

}  // namespace resettool
