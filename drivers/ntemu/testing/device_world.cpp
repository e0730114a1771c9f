#include "drivers/ntemu/testing/device_world.h"

namespace ntemu::testing {
namespace {

UNICODE_STRING Counted(std::u16string& text) {
  USHORT bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  return UNICODE_STRING{bytes, bytes, text.data()};
}

}  // namespace

DeviceWorld::~DeviceWorld() {
  if (m_kernel != nullptr && EmulatedKernel::Current() == m_kernel) Clear();
}

DRIVER_OBJECT* DeviceWorld::AddDriver(const std::u16string& service, const DriverImage& image, ULONG flags) {
  m_kernel = EmulatedKernel::Current();
  auto driver = std::make_unique<Driver>();
  driver->name = u"\\Driver\\" + service;
  driver->object.DriverName = Counted(driver->name);
  driver->object.Flags = flags;
  m_kernel->AddDriver(&driver->object, image);
  m_drivers.push_back(std::move(driver));
  return &m_drivers.back()->object;
}

DEVICE_OBJECT* DeviceWorld::AddDevice(DRIVER_OBJECT* driver, const std::u16string& name, DEVICE_OBJECT* below,
                                      bool initializing) {
  m_kernel = EmulatedKernel::Current();
  std::u16string text = name;
  UNICODE_STRING counted = Counted(text);
  DEVICE_OBJECT* device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(driver, 0, name.empty() ? nullptr : &counted, FILE_DEVICE_UNKNOWN, 0, kFalse, &device))) {
    return nullptr;
  }
  m_devices.push_back(device);
  if (below != nullptr) IoAttachDeviceToDeviceStack(device, below);
  if (!initializing) device->Flags &= ~DO_DEVICE_INITIALIZING;
  return device;
}

bool DeviceWorld::AddLink(const std::u16string& name, const std::u16string& target) {
  m_kernel = EmulatedKernel::Current();
  std::u16string nameText = name, targetText = target;
  UNICODE_STRING counted = Counted(nameText), targetCounted = Counted(targetText);
  if (!NT_SUCCESS(IoCreateSymbolicLink(&counted, &targetCounted))) return false;
  m_links.push_back(name);
  return true;
}

void DeviceWorld::Clear() {
  for (std::u16string& link : m_links) {
    UNICODE_STRING counted = Counted(link);
    IoDeleteSymbolicLink(&counted);
  }
  m_links.clear();
  for (auto it = m_devices.rbegin(); it != m_devices.rend(); ++it) {
    if (DEVICE_OBJECT* below = (*it)->DeviceObjectExtension->AttachedTo) IoDetachDevice(below);
    IoDeleteDevice(*it);
  }
  m_devices.clear();
  for (auto& driver : m_drivers) m_kernel->RemoveDriver(&driver->object);
  m_drivers.clear();
}

}  // namespace ntemu::testing
