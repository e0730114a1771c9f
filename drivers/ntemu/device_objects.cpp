// Device objects, their attachment stacks and the references drivers take on
// them; the drivers the loader maps images for.
#include <algorithm>
#include <cstring>

#include "drivers/ntemu/kernel_state.h"
#include "drivers/ntemu/ntkernel.h"

using namespace ntemu;

namespace {

constexpr USHORT kDeviceObjectType = 3;
constexpr USHORT kDriverObjectType = 4;
constexpr USHORT kDeviceExtensionType = 13;

std::string DeviceLabel(const KernelDevice& device) {
  if (!device.name.empty()) return Narrow(device.name);
  return "an unnamed device of " + (device.driverName.empty() ? std::string("no driver") : Narrow(device.driverName));
}

UNICODE_STRING Counted(std::u16string& text) {
  USHORT bytes = static_cast<USHORT>(std::min<std::size_t>(text.size(), 0x7FFE) * sizeof(WCHAR));
  return UNICODE_STRING{bytes, static_cast<USHORT>(bytes + sizeof(WCHAR)), text.data()};
}

void Forget(EmulatedKernel::State& state, const KernelDevice* device) {
  std::erase_if(state.devices, [&](const std::unique_ptr<KernelDevice>& d) { return d.get() == device; });
}

// Takes the device out of its stack, its driver's list (unless the driver
// object may be gone already) and the directory; its memory goes once nobody
// holds a reference. A problem found on the way is left in `problem`.
void DeleteDevice(EmulatedKernel::State& state, KernelDevice* record, std::string& problem, bool unlinkFromDriver = true) {
  DEVICE_OBJECT* device = &record->object;
  if (DEVICE_OBJECT* below = record->extension.AttachedTo) {
    problem = "IoDeleteDevice: " + DeviceLabel(*record) + " is still attached to the device below it";
    below->AttachedDevice = nullptr;
    record->extension.AttachedTo = nullptr;
  }
  if (DEVICE_OBJECT* above = device->AttachedDevice) {
    problem = "IoDeleteDevice: " + DeviceLabel(*record) + " still has a device attached on top of it";
    above->DeviceObjectExtension->AttachedTo = nullptr;
    device->AttachedDevice = nullptr;
  }
  if (DRIVER_OBJECT* driver = device->DriverObject; driver != nullptr && unlinkFromDriver) {
    for (DEVICE_OBJECT** at = &driver->DeviceObject; *at != nullptr; at = &(*at)->NextDevice) {
      if (*at == device) {
        *at = device->NextDevice;
        break;
      }
    }
  }
  device->NextDevice = nullptr;
  record->deleted = true;
  if (state.references.count(device) == 0) Forget(state, record);
}

// A device object as the I/O manager makes one; called with objectMutex held.
NTSTATUS MakeDevice(EmulatedKernel::State& state, DRIVER_OBJECT* driver, ULONG extensionBytes, std::u16string name,
                    ULONG deviceType, KernelDevice*& made) {
  if (!name.empty()) {
    if (name[0] != u'\\' || name.back() == u'\\') return STATUS_OBJECT_NAME_INVALID;
    if (NameTaken(state, UpperName(name))) return STATUS_OBJECT_NAME_COLLISION;
  }
  auto record = std::make_unique<KernelDevice>();
  DEVICE_OBJECT& device = record->object;
  device.Type = kDeviceObjectType;
  device.Size = static_cast<USHORT>(std::min<std::size_t>(sizeof(DEVICE_OBJECT) + extensionBytes, 0xFFFF));
  device.DriverObject = driver;
  device.Flags = DO_DEVICE_INITIALIZING;
  device.DeviceType = deviceType;
  device.StackSize = 1;
  if (extensionBytes != 0) {
    std::size_t units = (extensionBytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    record->deviceExtension.reset(new std::max_align_t[units]());
    device.DeviceExtension = record->deviceExtension.get();
  }
  record->extension.Type = kDeviceExtensionType;
  record->extension.Size = sizeof(DEVOBJ_EXTENSION);
  record->extension.DeviceObject = &device;
  device.DeviceObjectExtension = &record->extension;
  record->name = std::move(name);
  if (driver != nullptr) {
    record->driverName = FromCounted(&driver->DriverName);
    device.NextDevice = driver->DeviceObject;
    driver->DeviceObject = &device;
  }
  made = record.get();
  state.devices.push_back(std::move(record));
  return STATUS_SUCCESS;
}

}  // namespace

namespace ntemu {

KernelDevice* FindDevice(EmulatedKernel::State& state, const DEVICE_OBJECT* device) {
  for (auto& record : state.devices) {
    if (&record->object == device) return record.get();
  }
  return nullptr;
}

KernelDevice* FindNamedDevice(EmulatedKernel::State& state, std::u16string_view upperName) {
  for (auto& record : state.devices) {
    if (!record->deleted && !record->name.empty() && UpperName(record->name) == upperName) return record.get();
  }
  return nullptr;
}

bool NameTaken(const EmulatedKernel::State& state, std::u16string_view upperName) {
  for (const auto& record : state.devices) {
    if (!record->deleted && !record->name.empty() && UpperName(record->name) == upperName) return true;
  }
  for (const auto& driver : state.drivers) {
    if (UpperName(driver->name) == upperName) return true;
  }
  return state.links.count(std::u16string(upperName)) != 0;
}

void CheckObjectsBalanced(EmulatedKernel::State& state, std::vector<Misuse>& found) {
  for (const auto& [object, count] : state.references) {
    std::string what = "an object";
    if (KernelDevice* device = FindDevice(state, static_cast<const DEVICE_OBJECT*>(object))) {
      what = DeviceLabel(*device);
    }
    for (const auto& driver : state.drivers) {
      if (driver->object == object) what = Narrow(driver->name);
    }
    found.push_back({MisuseKind::ReferenceMisuse, std::to_string(count) + " reference(s) to " + what + " still held"});
  }
  state.references.clear();
  std::vector<KernelDevice*> left;
  for (auto& record : state.devices) {
    if (!record->world && !record->deleted) left.push_back(record.get());
  }
  for (KernelDevice* record : left) {
    found.push_back({MisuseKind::DeviceLeaked, "device object " + DeviceLabel(*record) + " is still present"});
    // Only a driver the loader still knows is sure to be there to unlink from.
    bool driverKnown = std::any_of(state.drivers.begin(), state.drivers.end(),
                                   [&](const auto& d) { return d->object == record->object.DriverObject; });
    std::string ignored;
    DeleteDevice(state, record, ignored, driverKnown);
  }
  std::erase_if(state.devices, [](const std::unique_ptr<KernelDevice>& d) { return d->deleted; });
}

void EmulatedKernel::RegisterDevice(const std::u16string& name, DeviceControlHandler handler, DRIVER_OBJECT* driver) {
  NTSTATUS status = STATUS_SUCCESS;
  {
    std::lock_guard lock(m_state->objectMutex);
    KernelDevice* record = FindNamedDevice(*m_state, UpperName(name));
    if (record != nullptr && record->world) {
      record->handler = std::move(handler);
      return;
    }
    status = MakeDevice(*m_state, driver, 0, name, FILE_DEVICE_UNKNOWN, record);
    if (NT_SUCCESS(status)) {
      record->handler = std::move(handler);
      record->world = true;
      record->object.Flags &= ~DO_DEVICE_INITIALIZING;
    }
  }
  if (!NT_SUCCESS(status)) Report(MisuseKind::BadArgument, "RegisterDevice: the name " + Narrow(name) + " is invalid or taken");
}

void EmulatedKernel::RemoveDevice(const std::u16string& name) {
  std::string problem;
  {
    std::lock_guard lock(m_state->objectMutex);
    KernelDevice* record = FindNamedDevice(*m_state, UpperName(name));
    if (record == nullptr || !record->world) return;
    DeleteDevice(*m_state, record, problem);
  }
  if (!problem.empty()) Report(MisuseKind::BadArgument, problem);
}

void EmulatedKernel::AddDriver(DRIVER_OBJECT* driver, const DriverImage& image) {
  if (driver == nullptr) return;
  RemoveDriver(driver);
  auto record = std::make_unique<KernelDriver>();
  record->object = driver;
  record->name = FromCounted(&driver->DriverName);
  ULONG size = std::max<ULONG>(image.size, 1);
  record->image.reset(new unsigned char[size]());
  record->fullName = image.fullName;
  record->baseName = image.baseName;
  if (record->baseName.empty()) record->baseName = record->fullName.substr(record->fullName.rfind(u'\\') + 1);
  KLDR_DATA_TABLE_ENTRY& entry = record->loaderEntry;
  entry.DllBase = record->image.get();
  entry.SizeOfImage = size;
  entry.FullDllName = Counted(record->fullName);
  entry.BaseDllName = Counted(record->baseName);
  std::string listedPath = Narrow(!record->fullName.empty()   ? record->fullName
                                  : !record->baseName.empty() ? record->baseName
                                                              : record->name);
  bool taken = false;
  {
    std::lock_guard lock(m_state->objectMutex);
    taken = NameTaken(*m_state, UpperName(record->name));
    if (!taken) {
      driver->Type = kDriverObjectType;
      driver->Size = sizeof(DRIVER_OBJECT);
      driver->DriverStart = record->image.get();
      driver->DriverSize = size;
      driver->DriverSection = image.loaderEntry ? &record->loaderEntry : nullptr;
      if (image.listed) m_state->modules.push_back({listedPath, record->image.get(), size});
      m_state->drivers.push_back(std::move(record));
    }
  }
  if (taken) Report(MisuseKind::BadArgument, "AddDriver: the name " + Narrow(FromCounted(&driver->DriverName)) + " is taken");
}

void EmulatedKernel::RemoveDriver(DRIVER_OBJECT* driver) {
  std::lock_guard lock(m_state->objectMutex);
  auto it = std::find_if(m_state->drivers.begin(), m_state->drivers.end(),
                         [&](const std::unique_ptr<KernelDriver>& d) { return d->object == driver; });
  if (it == m_state->drivers.end()) return;
  const void* base = (*it)->image.get();
  std::erase_if(m_state->modules, [&](const State::Module& m) { return m.base == base; });
  driver->DriverStart = nullptr;
  driver->DriverSize = 0;
  driver->DriverSection = nullptr;
  m_state->drivers.erase(it);
}

}  // namespace ntemu

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionBytes, UNICODE_STRING* name, ULONG deviceType, ULONG,
                        BOOLEAN, DEVICE_OBJECT** device) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice")) return STATUS_UNSUCCESSFUL;
  if (driver == nullptr || device == nullptr) {
    Report(MisuseKind::BadArgument, "IoCreateDevice given no driver object or no place for the device");
    return STATUS_INVALID_PARAMETER;
  }
  *device = nullptr;
  EmulatedKernel::State& state = Kernel().state();
  std::lock_guard lock(state.objectMutex);
  KernelDevice* made = nullptr;
  NTSTATUS status = MakeDevice(state, driver, extensionBytes, FromCounted(name), deviceType, made);
  if (NT_SUCCESS(status)) *device = &made->object;
  return status;
}

void IoDeleteDevice(DEVICE_OBJECT* device) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice")) return;
  EmulatedKernel::State& state = Kernel().state();
  std::string problem;
  {
    std::lock_guard lock(state.objectMutex);
    KernelDevice* record = FindDevice(state, device);
    if (record == nullptr || record->deleted || record->world) {
      problem = "IoDeleteDevice given a device that does not exist or was deleted";
    } else {
      DeleteDevice(state, record, problem);
    }
  }
  if (!problem.empty()) Report(MisuseKind::BadArgument, problem);
}

DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack")) return nullptr;
  EmulatedKernel::State& state = Kernel().state();
  std::string problem;
  DEVICE_OBJECT* top = nullptr;
  {
    std::lock_guard lock(state.objectMutex);
    KernelDevice* upper = FindDevice(state, source);
    KernelDevice* lower = FindDevice(state, target);
    if (upper == nullptr || lower == nullptr || upper->deleted || upper == lower) {
      problem = "IoAttachDeviceToDeviceStack given a device that does not exist";
    } else if (upper->extension.AttachedTo != nullptr || source->AttachedDevice != nullptr) {
      problem = "IoAttachDeviceToDeviceStack: " + DeviceLabel(*upper) + " is already in a stack";
    } else if (!lower->deleted) {
      // A stack being torn down takes no new device.
      top = target;
      while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
      top->AttachedDevice = source;
      upper->extension.AttachedTo = top;
      source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    }
  }
  if (!problem.empty()) Report(MisuseKind::BadArgument, problem);
  return top;
}

void IoDetachDevice(DEVICE_OBJECT* target) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "IoDetachDevice")) return;
  EmulatedKernel::State& state = Kernel().state();
  bool attached = false;
  {
    std::lock_guard lock(state.objectMutex);
    KernelDevice* lower = FindDevice(state, target);
    attached = lower != nullptr && target->AttachedDevice != nullptr;
    if (attached) {
      target->AttachedDevice->DeviceObjectExtension->AttachedTo = nullptr;
      target->AttachedDevice = nullptr;
    }
  }
  if (!attached) Report(MisuseKind::BadArgument, "IoDetachDevice given a device with nothing attached on top of it");
}

DEVICE_OBJECT* IoGetDeviceAttachmentBaseRef(DEVICE_OBJECT* device) {
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "IoGetDeviceAttachmentBaseRef")) return nullptr;
  EmulatedKernel::State& state = Kernel().state();
  DEVICE_OBJECT* bottom = nullptr;
  {
    std::lock_guard lock(state.objectMutex);
    if (FindDevice(state, device) != nullptr) {
      bottom = device;
      while (bottom->DeviceObjectExtension->AttachedTo != nullptr) bottom = bottom->DeviceObjectExtension->AttachedTo;
      ++state.references[bottom];
    }
  }
  if (bottom == nullptr) Report(MisuseKind::BadArgument, "IoGetDeviceAttachmentBaseRef given a device that does not exist");
  return bottom;
}

void ObDereferenceObject(PVOID object) {
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "ObDereferenceObject")) return;
  EmulatedKernel::State& state = Kernel().state();
  bool held = false;
  {
    std::lock_guard lock(state.objectMutex);
    auto it = state.references.find(object);
    held = it != state.references.end();
    if (held && --it->second == 0) {
      state.references.erase(it);
      KernelDevice* device = FindDevice(state, static_cast<const DEVICE_OBJECT*>(object));
      if (device != nullptr && device->deleted) Forget(state, device);
    }
  }
  if (!held) Report(MisuseKind::ReferenceMisuse, "ObDereferenceObject given an object the drivers hold no reference to");
}
