// Handles, device files opened by name, device-control requests and
// symbolic links. The device objects themselves are in device_objects.cpp.
#include <cstring>
#include <vector>

#include "drivers/ntemu/kernel_state.h"
#include "drivers/ntemu/ntkernel.h"
#include "drivers/ntemu/registry_store.h"

using namespace ntemu;

NTSTATUS ZwClose(HANDLE handle) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "ZwClose")) return STATUS_UNSUCCESSFUL;
  EmulatedKernel::State& state = Kernel().state();
  HandleEntry entry{HandleEntry::Kind::File};
  {
    std::lock_guard lock(state.handleMutex);
    auto it = state.handles.find(handle);
    if (it == state.handles.end()) {
      entry.kind = HandleEntry::Kind::File;
      entry.path.clear();
      handle = nullptr;
    } else {
      entry = std::move(it->second);
      state.handles.erase(it);
    }
  }
  if (handle == nullptr) {
    Report(MisuseKind::BadHandle, "ZwClose given a handle that is not open");
    return STATUS_INVALID_HANDLE;
  }
  if (entry.kind == HandleEntry::Kind::Key && entry.key != nullptr) store::Close(entry.key);
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* status,
                    ULONG, ULONG) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "ZwOpenFile")) return STATUS_UNSUCCESSFUL;
  if (file == nullptr || attributes == nullptr || attributes->ObjectName == nullptr || status == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::u16string name = FromCounted(attributes->ObjectName);
  std::u16string upper = UpperName(name);
  bool found = false;
  {
    std::lock_guard lock(Kernel().state().objectMutex);
    found = FindNamedDevice(Kernel().state(), upper) != nullptr;
  }
  if (!found) {
    status->Status = STATUS_OBJECT_NAME_NOT_FOUND;
    status->Information = 0;
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  HandleEntry entry{HandleEntry::Kind::File};
  entry.access = access;
  entry.path = name;
  *file = InsertHandle(std::move(entry));
  status->Status = STATUS_SUCCESS;
  status->Information = 0;
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeviceIoControlFile(HANDLE file, HANDLE, PVOID, PVOID, IO_STATUS_BLOCK* status, ULONG code, PVOID input,
                               ULONG inputLength, PVOID output, ULONG outputLength) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "ZwDeviceIoControlFile")) return STATUS_UNSUCCESSFUL;
  HandleEntry entry{HandleEntry::Kind::File};
  if (!LookupHandle(file, HandleEntry::Kind::File, entry, "ZwDeviceIoControlFile")) return STATUS_INVALID_HANDLE;
  if (status == nullptr || (input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  DeviceControlHandler handler;
  {
    std::lock_guard lock(Kernel().state().objectMutex);
    KernelDevice* device = FindNamedDevice(Kernel().state(), UpperName(entry.path));
    if (device == nullptr) return STATUS_NO_SUCH_DEVICE;
    handler = device->handler;
  }
  if (!handler) return STATUS_INVALID_DEVICE_REQUEST;
  // Buffered transfer: the device sees one system buffer that holds the
  // input and receives the output, as the I/O manager hands it over.
  std::vector<UCHAR> system(std::max(inputLength, outputLength));
  if (inputLength != 0) std::memcpy(system.data(), input, inputLength);
  ULONG_PTR information = 0;
  NTSTATUS result = handler(code, system.data(), inputLength, system.data(), outputLength, information);
  if (information > outputLength) {
    Report(MisuseKind::BadArgument, "device " + Narrow(entry.path) + " reported more output than the buffer holds");
    information = outputLength;
  }
  if (NT_SUCCESS(result) && information != 0) std::memcpy(output, system.data(), information);
  status->Status = result;
  status->Information = information;
  return result;
}

NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link, UNICODE_STRING* target) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "IoCreateSymbolicLink")) return STATUS_UNSUCCESSFUL;
  std::u16string name = FromCounted(link);
  if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard lock(Kernel().state().objectMutex);
  if (NameTaken(Kernel().state(), UpperName(name))) return STATUS_OBJECT_NAME_COLLISION;
  Kernel().state().links.emplace(UpperName(name), std::make_pair(name, FromCounted(target)));
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "IoDeleteSymbolicLink")) return STATUS_UNSUCCESSFUL;
  std::lock_guard lock(Kernel().state().objectMutex);
  return Kernel().state().links.erase(UpperName(FromCounted(link))) != 0 ? STATUS_SUCCESS
                                                                        : STATUS_OBJECT_NAME_NOT_FOUND;
}
