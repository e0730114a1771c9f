#include "drivers/kvgscan/kvgscan_driver.h"

#include <cstring>

#include "drivers/ksupport/format_wide.h"
#include "drivers/ksupport/kernel_string.h"
#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/service_registry.h"
#include "drivers/ksupport/startup.h"
#include "drivers/ksupport/wide_string.h"

namespace kvgscan {
namespace {

constexpr SIZE_T kLinkChars = 300;
constexpr ULONG kAltNameChars = 150;

DRIVER_OBJECT* g_driver = nullptr;
PlatformDescriptor g_descriptor{};
PlatformServiceTable* g_serviceTable = nullptr;
KvgScanPlugin* g_plugin = nullptr;

void CleanupUnload(DRIVER_OBJECT* driver) { KvgScanCleanup(driver); }

void PluginUnloaded() {
  g_plugin = nullptr;
  if (g_driver != nullptr) g_driver->DriverUnload = CleanupUnload;
}

// The registry path as a terminated string; false when it cannot be copied.
bool TerminatedPath(const UNICODE_STRING* path, ksupport::KernelString& out) {
  return path != nullptr && path->Buffer != nullptr && path->Length != 0 && out.Assign(*path);
}

// A descriptor the plug-in can use: the pointers it follows must be kernel
// addresses, as the packet driver checks for its own attach.
bool UsableDescriptor(const PlatformDescriptor& d) {
  return MmIsAddressValid(d.pluginManager) && MmIsAddressValid(d.serviceTable) &&
         MmIsAddressValid(reinterpret_cast<const void*>(d.serviceTable->registerConnectTable));
}

}  // namespace

KvgScanPlugin* CurrentPlugin() { return g_plugin; }

bool KvgScanQueryPlatformDescriptor(const WCHAR* serviceName, PlatformDescriptor* out) {
  if (serviceName == nullptr || out == nullptr) return false;
  WCHAR* deviceName = ksupport::FormatAllocated(u"\\Device\\%s", u"quarnel");
  if (deviceName == nullptr) return false;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, deviceName);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE device = nullptr;
  NTSTATUS status = ZwOpenFile(&device, FILE_READ_DATA | FILE_WRITE_DATA, &attributes, &io,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_NON_DIRECTORY_FILE);
  ksupport::WideFree(deviceName);
  if (!NT_SUCCESS(status)) return false;
  PlatformDescriptor answer;
  std::memset(&answer, 0, sizeof answer);
  ULONG inputBytes = static_cast<ULONG>((ksupport::WideBoundedLength(serviceName, kServiceNameChars) + 1) * sizeof(WCHAR));
  status = ZwDeviceIoControlFile(device, nullptr, nullptr, nullptr, &io, kQueryDescriptorCode,
                                 const_cast<WCHAR*>(serviceName), inputBytes, &answer, sizeof answer);
  ZwClose(device);
  if (!NT_SUCCESS(status) || answer.magic != kDescriptorMagic) return false;
  std::memcpy(out, &answer, sizeof answer);
  return true;
}

const PlatformDescriptor* KvgScanAttachPlatform(const UNICODE_STRING* registryPath, WCHAR* serviceName,
                                                WCHAR* altServiceName, bool wantDescriptor) {
  ksupport::KernelString path(PagedPool);
  if (!TerminatedPath(registryPath, path)) return nullptr;
  WCHAR name[kServiceNameChars + 1];
  const WCHAR* last = ksupport::WideFindLastChar(path.Text(), u'\\', path.Chars());
  ksupport::WideCopy(name, kServiceNameChars + 1, last != nullptr ? last + 1 : path.Text());
  if (serviceName != nullptr) ksupport::WideCopy(serviceName, kServiceNameChars + 1, name);
  if (altServiceName == nullptr && !wantDescriptor) return nullptr;
  HANDLE key = ksupport::ServiceRegOpen(ksupport::AbsoluteRoot(), path.Text(), false);
  if (key == nullptr) return nullptr;
  if (altServiceName != nullptr && !ksupport::ServiceRegQueryString(key, u"AltServiceName", altServiceName, kAltNameChars)) {
    ksupport::WideCopy(altServiceName, kAltNameChars, name);
  }
  const PlatformDescriptor* result = nullptr;
  if (wantDescriptor && KvgScanQueryPlatformDescriptor(name, &g_descriptor)) result = &g_descriptor;
  ksupport::ServiceRegClose(key);
  return result;
}

void KvgScanSetVersionLink(DRIVER_OBJECT* driver, const WCHAR* version, bool create) {
  if (driver == nullptr || driver->DriverName.Buffer == nullptr) return;
  ksupport::KernelString driverName(driver->DriverName, PagedPool);
  const WCHAR* last = ksupport::WideFindLastChar(driverName.Text(), u'\\', driverName.Chars());
  const WCHAR* service = last != nullptr ? last + 1 : driverName.Text();
  auto* link = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, kLinkChars * sizeof(WCHAR), ksupport::kTagLinkNames));
  if (link == nullptr) return;
  ksupport::FormatWide(link, kLinkChars, u"\\Device\\%s.%s", service, version);
  UNICODE_STRING linkName;
  RtlInitUnicodeString(&linkName, link);
  IoDeleteSymbolicLink(&linkName);
  if (create) {
    WCHAR* target = ksupport::FormatAllocated(u"\\Driver\\%s", service);
    if (target != nullptr) {
      UNICODE_STRING targetName;
      RtlInitUnicodeString(&targetName, target);
      IoCreateSymbolicLink(&linkName, &targetName);
      ksupport::WideFree(target);
    }
  }
  ExFreePoolWithTag(link, ksupport::kTagLinkNames);
}

NTSTATUS KvgScanRegisterPlugin(KvgScanPlugin* plugin) {
  g_serviceTable->registerConnectTable(ConnectInterface(plugin), &plugin->connection);
  NTSTATUS status =
      SlotOf<ManagerAddPluginFn>(plugin->manager, kManagerAddPlugin)(plugin->manager, MainInterface(plugin));
  if (status != 0) {
    DeactivatePlugin(plugin);
    return status;
  }
  return STATUS_SUCCESS;
}

void KvgScanWriteStartStatus(const UNICODE_STRING* registryPath, NTSTATUS status) {
  if (status == STATUS_SUCCESS) return;
  ksupport::KernelString path(PagedPool);
  // A path cut short would name another key (a parent, even): nothing is
  // written for a path that does not fit.
  if (!TerminatedPath(registryPath, path) || path.Chars() > kServiceNameChars) return;
  HANDLE key = ksupport::ServiceRegOpen(ksupport::AbsoluteRoot(), path.Text(), true);
  if (key == nullptr) return;
  ksupport::ServiceRegSetDword(key, u"DriverEntry", static_cast<ULONG>(status));
  ksupport::ServiceRegClose(key);
}

void KvgScanCleanup(DRIVER_OBJECT* driver) {
  KvgScanSetVersionLink(driver, kVersionText, false);
  ksupport::RunExitRoutines();
  if (driver == g_driver) g_driver = nullptr;
}

NTSTATUS KvgScanDriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
  g_driver = driver;
  g_plugin = nullptr;
  g_serviceTable = nullptr;
  SetUnloadCompletion(PluginUnloaded);
  RTL_OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (NT_SUCCESS(RtlGetVersion(&version)) && version.dwMajorVersion * 1000 + version.dwMinorVersion * 10 > 6019) {
    ksupport::UseNonExecutablePool();
  }
  ksupport::RunStaticInitializers();

  NTSTATUS status = STATUS_SUCCESS;
  const PlatformDescriptor* descriptor = KvgScanAttachPlatform(registryPath, nullptr, nullptr, true);
  if (descriptor == nullptr || !MmIsAddressValid(descriptor)) {
    status = STATUS_ILL_FORMED_SERVICE_ENTRY;
  } else if (descriptor->magic != kDescriptorMagic || descriptor->highestVersion < kInterfaceVersion ||
             descriptor->lowestVersion > kInterfaceVersion) {
    status = STATUS_REVISION_MISMATCH;
  } else if (!UsableDescriptor(*descriptor)) {
    status = STATUS_ILL_FORMED_SERVICE_ENTRY;
  }
  if (NT_SUCCESS(status)) {
    g_serviceTable = descriptor->serviceTable;
    KvgScanSetVersionLink(driver, kVersionText, true);
    KvgScanPlugin* plugin = CreatePlugin(descriptor->pluginManager);
    if (plugin == nullptr) {
      status = STATUS_NO_MEMORY;
    } else {
      status = KvgScanRegisterPlugin(plugin);
      if (status == STATUS_SUCCESS) g_plugin = plugin;
      PluginRelease(plugin);  // the constructor's reference
    }
  }
  KvgScanWriteStartStatus(registryPath, status);
  if (status != STATUS_SUCCESS) KvgScanCleanup(driver);
  return status;
}

}  // namespace kvgscan
