#include "drivers/kvgscan/testing/platform_doubles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvgscan::testing {
namespace {

std::atomic<PlatformDouble*> g_current{nullptr};

template <class F>
Slot S(F* f) {
  return reinterpret_cast<Slot>(f);
}

using MainAddRefFn = LONG(void*);
using MainReleaseFn = LONG(void*);
using MainUnloadFn = void(void*);
using MainQueryFn = NTSTATUS(void*, ULONG, void*, ULONG, ULONG*);
using ConnectRemovedFn = void(void*, const GUID*, ULONG_PTR);
using ConnectAnnouncedFn = void(void*, const GUID*, ULONG);
using ConnectConnectedFn = void(void*, const GUID*, ULONG_PTR, void*, void*);
using ScanRequestFn = void(void*, void*, ULONG*, ULONG*);

constexpr ULONG_PTR kScannerCookie = 0x5C;
constexpr ULONG_PTR kFactoryCookie = 0xFC;

}  // namespace

// ---- requests ----

ScanRequestDouble::ScanRequestDouble(std::vector<UCHAR> data, bool storeKnowsIt, bool deciderSays)
    : m_data(std::move(data)), m_storeKnowsIt(storeKnowsIt), m_deciderSays(deciderSays) {
  static const Slot kRequest[22] = {
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, S(&PropertyStore), nullptr, S(&DataObject),
      S(&SecondValue), S(&Decider)};
  static const Slot kObject[12] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, S(&Data)};
  static const Slot kStore[18] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, S(&Lookup)};
  static const Slot kDecider[5] = {nullptr, nullptr, nullptr, nullptr, S(&Decide)};
  m_request = Object{kRequest, this};
  m_object = Object{kObject, this};
  m_store = Object{kStore, this};
  m_decider = Object{kDecider, this};
}

std::vector<std::u16string> ScanRequestDouble::LookedUp() const {
  std::lock_guard lock(m_mutex);
  return m_lookedUp;
}

void* ScanRequestDouble::PropertyStore(void* self) { return &static_cast<Object*>(self)->owner->m_store; }
void* ScanRequestDouble::DataObject(void* self) { return &static_cast<Object*>(self)->owner->m_object; }
void* ScanRequestDouble::SecondValue(void* self) { return static_cast<Object*>(self)->owner; }
void* ScanRequestDouble::Decider(void* self) { return &static_cast<Object*>(self)->owner->m_decider; }

NTSTATUS ScanRequestDouble::Data(void* self, const void** data, ULONG* size) {
  ScanRequestDouble* owner = static_cast<Object*>(self)->owner;
  *data = owner->m_data.empty() ? nullptr : owner->m_data.data();
  *size = static_cast<ULONG>(owner->m_data.size());
  return STATUS_SUCCESS;
}

BOOLEAN ScanRequestDouble::Lookup(void* self, const WCHAR* name, ULONG) {
  ScanRequestDouble* owner = static_cast<Object*>(self)->owner;
  std::lock_guard lock(owner->m_mutex);
  owner->m_lookedUp.emplace_back(name);
  return owner->m_storeKnowsIt ? kTrue : kFalse;
}

BOOLEAN ScanRequestDouble::Decide(void* self) { return static_cast<Object*>(self)->owner->m_deciderSays; }

// ---- the platform ----

PlatformDouble::PlatformDouble() {
  static const Slot kManager[] = {S(&AddPlugin)};
  static const Slot kConnection[] = {S(&ConnectionRelease), S(&ConnectionConnect), S(&ConnectionLetGo)};
  static const Slot kRegistration[19] = {nullptr, S(&RegistrationRelease), nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, S(&RegistrationRegister), S(&RegistrationUnregister)};
  m_serviceTable.registerConnectTable = &RegisterConnectTable;
  m_manager = Object{kManager, this};
  m_connection = Object{kConnection, this};
  m_registration = Object{kRegistration, this};
  m_factory.create = &CreateRegistration;
  PlatformDouble* expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "PlatformDouble: one platform at a time\n");
    std::abort();
  }
}

PlatformDouble::~PlatformDouble() { g_current.store(nullptr); }

PlatformDouble* PlatformDouble::Current() { return g_current.load(); }

void PlatformDouble::InstallQuarnel(ntemu::EmulatedKernel& kernel) {
  kernel.RegisterDevice(u"\\Device\\quarnel", [this](ULONG code, const void* input, ULONG inputLength, void* output,
                                                     ULONG outputLength, ULONG_PTR& information) {
    if (code != kQueryDescriptorCode) return STATUS_INVALID_DEVICE_REQUEST;
    if (outputLength < sizeof(PlatformDescriptor)) return STATUS_BUFFER_TOO_SMALL;
    askedServiceName.assign(static_cast<const WCHAR*>(input), inputLength / sizeof(WCHAR));
    while (!askedServiceName.empty() && askedServiceName.back() == 0) askedServiceName.pop_back();
    PlatformDescriptor answer{};
    answer.magic = magic;
    answer.highestVersion = highestVersion;
    answer.lowestVersion = lowestVersion;
    answer.pluginManager = nullManager ? nullptr : &m_manager;
    answer.serviceTable = &m_serviceTable;
    std::memcpy(output, &answer, sizeof answer);
    information = sizeof answer;
    return STATUS_SUCCESS;
  });
}

void PlatformDouble::UnloadPlugin() {
  void* plugin = m_plugin;
  m_plugin = nullptr;  // the unload takes over the manager's reference
  if (plugin != nullptr) SlotOf<MainUnloadFn>(plugin, 2)(plugin);
}

void PlatformDouble::HoldReference() {
  if (m_plugin == nullptr || m_held != nullptr) return;
  SlotOf<MainAddRefFn>(m_plugin, 0)(m_plugin);
  m_held = m_plugin;
}

LONG PlatformDouble::DropHeldReference() {
  void* held = m_held;
  m_held = nullptr;
  return held == nullptr ? -1 : SlotOf<MainReleaseFn>(held, 1)(held);
}

NTSTATUS PlatformDouble::QueryInformation(ULONG informationClass, void* buffer, ULONG size, ULONG* written) {
  if (m_plugin == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  return SlotOf<MainQueryFn>(m_plugin, 4)(m_plugin, informationClass, buffer, size, written);
}

void PlatformDouble::Announce(const GUID& provider) {
  if (m_connectInterface != nullptr) {
    SlotOf<ConnectAnnouncedFn>(m_connectInterface, 1)(m_connectInterface, &provider, 0);
  }
}

void PlatformDouble::Remove(const GUID& provider) {
  if (m_connectInterface == nullptr) return;
  ULONG_PTR cookie = provider == kScannerServiceGuid ? kScannerCookie : kFactoryCookie;
  SlotOf<ConnectRemovedFn>(m_connectInterface, 0)(m_connectInterface, &provider, cookie);
}

ULONG PlatformDouble::Scan(ScanRequestDouble& request) {
  ULONG verdict = 0xFFFFFFFF, flag = 0xFFFFFFFF;
  if (m_registeredScan == nullptr) return verdict;
  SlotOf<ScanRequestFn>(m_registeredScan, 1)(m_registeredScan, request.Interface(), &verdict, &flag);
  return verdict;
}

NTSTATUS PlatformDouble::RegisterConnectTable(void* connectInterface, void** connection) {
  PlatformDouble* self = Current();
  self->m_connectInterface = connectInterface;
  self->m_connectionHeld = true;
  *connection = &self->m_connection;
  return STATUS_SUCCESS;
}

NTSTATUS PlatformDouble::AddPlugin(void* manager, void* plugin) {
  PlatformDouble* self = static_cast<Object*>(manager)->owner;
  if (self->managerStatus != STATUS_SUCCESS) return self->managerStatus;
  SlotOf<MainAddRefFn>(plugin, 0)(plugin);
  self->m_plugin = plugin;
  return STATUS_SUCCESS;
}

ULONG PlatformDouble::ConnectionRelease(void* self) {
  PlatformDouble* owner = static_cast<Object*>(self)->owner;
  ++owner->connectionReleases;
  owner->m_connectionHeld = false;
  owner->m_connectInterface = nullptr;
  return 0;
}

BOOLEAN PlatformDouble::ConnectionConnect(void* self, const GUID* provider, ULONG) {
  PlatformDouble* owner = static_cast<Object*>(self)->owner;
  ++owner->connects;
  void* iface = owner->m_connectInterface;
  if (*provider == kScannerServiceGuid) {
    owner->m_scanner.version = owner->scannerVersion;
    owner->m_scanner.scan = &ScannerScan;
    SlotOf<ConnectConnectedFn>(iface, 2)(iface, provider, kScannerCookie, nullptr, &owner->m_scanner);
  } else if (*provider == kRegistrationFactoryGuid) {
    SlotOf<ConnectConnectedFn>(iface, 2)(iface, provider, kFactoryCookie, nullptr, &owner->m_factory);
  }
  return kTrue;
}

void PlatformDouble::ConnectionLetGo(void* self, const GUID*, ULONG_PTR, ULONG) {
  ++static_cast<Object*>(self)->owner->letGos;
}

LONG PlatformDouble::ScannerScan(void*, void*, ULONG, ULONG) {
  PlatformDouble* self = Current();
  ++self->scannerCalls;
  return self->scannerAnswer;
}

NTSTATUS PlatformDouble::CreateRegistration(void** registration, ULONG kind, const GUID* first, const GUID* second,
                                            const WCHAR* name) {
  PlatformDouble* self = Current();
  if (kind != kRegistrationKind || !(*first == kRegistrationFirstGuid) || !(*second == kRegistrationSecondGuid)) {
    return STATUS_INVALID_PARAMETER;
  }
  ++self->registrationsCreated;
  self->registrationName = name;
  *registration = &self->m_registration;
  return STATUS_SUCCESS;
}

ULONG PlatformDouble::RegistrationRelease(void* self) {
  ++static_cast<Object*>(self)->owner->registrationReleases;
  return 0;
}

NTSTATUS PlatformDouble::RegistrationRegister(void* self, void* scanInterface, ULONG what, ULONG when, ULONG) {
  PlatformDouble* owner = static_cast<Object*>(self)->owner;
  if (owner->registerStatus != STATUS_SUCCESS) return owner->registerStatus;
  owner->registerWhat = what;
  owner->registerWhen = when;
  owner->m_registeredScan = scanInterface;
  return STATUS_SUCCESS;
}

NTSTATUS PlatformDouble::RegistrationUnregister(void* self, void*) {
  PlatformDouble* owner = static_cast<Object*>(self)->owner;
  ++owner->unregistrations;
  owner->m_registeredScan = nullptr;
  return STATUS_SUCCESS;
}

}  // namespace kvgscan::testing
