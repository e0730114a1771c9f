// Test doubles of the maker's platform parts that the scan plug-in meets:
// the platform core driver quarnel (a device answering the descriptor
// request), the service table, the plug-in manager, the platform connection,
// the scanner service, the registration factory and its registration, and
// access requests. They keep a record of every call, and answer as set.
//
// One PlatformDouble exists at a time (the scanner's and factory's entry
// points take no object of their own). It must outlive the emulated kernel's
// use of it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/kvgscan/platform_interfaces.h"
#include "drivers/ntemu/emulated_kernel.h"

namespace kvgscan::testing {

class PlatformDouble;

// An access request with its data object, property store and decider.
class ScanRequestDouble {
 public:
  ScanRequestDouble(std::vector<UCHAR> data, bool storeKnowsIt, bool deciderSays = false);
  // The interface pointer the plug-in receives.
  void* Interface() { return &m_request; }
  // The names the property store was asked for.
  std::vector<std::u16string> LookedUp() const;

 private:
  struct Object {
    const Slot* table;
    ScanRequestDouble* owner;
  };
  static void* PropertyStore(void* self);
  static void* DataObject(void* self);
  static void* SecondValue(void* self);
  static void* Decider(void* self);
  static NTSTATUS Data(void* self, const void** data, ULONG* size);
  static BOOLEAN Lookup(void* self, const WCHAR* name, ULONG number);
  static BOOLEAN Decide(void* self);

  Object m_request;
  Object m_object;
  Object m_store;
  Object m_decider;
  std::vector<UCHAR> m_data;
  bool m_storeKnowsIt;
  bool m_deciderSays;
  mutable std::mutex m_mutex;
  std::vector<std::u16string> m_lookedUp;
};

class PlatformDouble {
 public:
  PlatformDouble();
  ~PlatformDouble();
  PlatformDouble(const PlatformDouble&) = delete;
  PlatformDouble& operator=(const PlatformDouble&) = delete;

  // ---- quarnel ----
  // Registers "\Device\quarnel" in the kernel; without it the device is absent.
  void InstallQuarnel(ntemu::EmulatedKernel& kernel);
  ULONG magic = kDescriptorMagic;
  ULONG highestVersion = 200000;
  ULONG lowestVersion = 100000;
  bool nullManager = false;  // answer a descriptor without a plug-in manager
  std::u16string askedServiceName;

  // ---- plug-in manager ----
  NTSTATUS managerStatus = STATUS_SUCCESS;
  // The plug-in's main interface, while the manager holds it.
  void* plugin() const { return m_plugin; }
  // What the platform does at shutdown: unloads the plug-in (slot 2).
  void UnloadPlugin();
  // One more reference of the platform's to the plug-in (a part of it still
  // busy with the plug-in, say), taken with main-table slot 0 and dropped
  // with slot 1 by DropHeldReference, which answers the count left.
  void HoldReference();
  LONG DropHeldReference();
  // Main-table slot 4.
  NTSTATUS QueryInformation(ULONG informationClass, void* buffer, ULONG size, ULONG* written);

  // ---- providers ----
  ULONG scannerVersion = kScannerServiceVersion;
  LONG scannerAnswer = 0;
  NTSTATUS registerStatus = STATUS_SUCCESS;
  void AnnounceScanner() { Announce(kScannerServiceGuid); }
  void AnnounceFactory() { Announce(kRegistrationFactoryGuid); }
  void RemoveScanner() { Remove(kScannerServiceGuid); }
  void RemoveFactory() { Remove(kRegistrationFactoryGuid); }

  // ---- scans: through the scan interface the plug-in registered ----
  bool ScanHandlerRegistered() const { return m_registeredScan != nullptr; }
  ULONG Scan(ScanRequestDouble& request);

  // ---- the record ----
  std::atomic<int> connects{0};
  std::atomic<int> letGos{0};
  std::atomic<int> connectionReleases{0};
  std::atomic<int> registrationsCreated{0};
  std::atomic<int> registrationReleases{0};
  std::atomic<int> unregistrations{0};
  std::atomic<int> scannerCalls{0};
  std::u16string registrationName;
  ULONG registerWhat = 0, registerWhen = 0;

  static PlatformDouble* Current();

 private:
  struct Object {
    const Slot* table;
    PlatformDouble* owner;
  };
  void Announce(const GUID& provider);
  void Remove(const GUID& provider);

  static NTSTATUS RegisterConnectTable(void* connectInterface, void** connection);
  static NTSTATUS AddPlugin(void* manager, void* plugin);
  static ULONG ConnectionRelease(void* self);
  static BOOLEAN ConnectionConnect(void* self, const GUID* provider, ULONG zero);
  static void ConnectionLetGo(void* self, const GUID* provider, ULONG_PTR cookie, ULONG zero);
  static LONG ScannerScan(void* store, void* value, ULONG number, ULONG zero);
  static NTSTATUS CreateRegistration(void** registration, ULONG kind, const GUID* first, const GUID* second,
                                     const WCHAR* name);
  static ULONG RegistrationRelease(void* self);
  static NTSTATUS RegistrationRegister(void* self, void* scanInterface, ULONG what, ULONG when, ULONG zero);
  static NTSTATUS RegistrationUnregister(void* self, void* scanInterface);

  PlatformServiceTable m_serviceTable{};
  Object m_manager;
  Object m_connection;
  Object m_registration;
  ScannerService m_scanner{};
  RegistrationFactory m_factory{};
  void* m_connectInterface = nullptr;
  void* m_plugin = nullptr;
  void* m_held = nullptr;
  void* m_registeredScan = nullptr;
  bool m_connectionHeld = false;
};

}  // namespace kvgscan::testing
