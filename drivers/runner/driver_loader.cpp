#include "drivers/runner/driver_loader.h"

#include "drivers/ksupport/library_globals.h"
#include "drivers/kvgscan/kvgscan_driver.h"
#include "drivers/netwedge/netwedge.h"
#include "drivers/ntemu/emulated_kernel.h"

namespace driverrunner {
namespace {

const DriverImage kImages[] = {
    {u"kvgscan", &kvgscan::KvgScanDriverEntry},
    {u"netwedge", &netwedge::NetwedgeDriverEntry},
};

}  // namespace

const DriverImage* FindDriverImage(const std::u16string& service) {
  for (const DriverImage& image : kImages) {
    if (image.service == service) return &image;
  }
  return nullptr;
}

NTSTATUS CreateKeyPath(const std::u16string& path) {
  std::size_t start = std::u16string(u"\\Registry\\Machine\\").size();
  if (path.size() <= start) return STATUS_INVALID_PARAMETER;
  for (std::size_t at = path.find(u'\\', start);; at = path.find(u'\\', at + 1)) {
    std::u16string part = path.substr(0, at);
    UNICODE_STRING name{static_cast<USHORT>(part.size() * 2), static_cast<USHORT>(part.size() * 2), part.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    if (!NT_SUCCESS(status)) return status;
    ZwClose(key);
    if (at == std::u16string::npos) return STATUS_SUCCESS;
  }
}

LoadedDriver::LoadedDriver(const DriverImage& image)
    : m_image(image),
      m_driverName(u"\\Driver\\" + image.service),
      m_registryPath(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + image.service) {
  m_driver.DriverName = UNICODE_STRING{static_cast<USHORT>(m_driverName.size() * 2),
                                       static_cast<USHORT>(m_driverName.size() * 2), m_driverName.data()};
  m_path = UNICODE_STRING{static_cast<USHORT>(m_registryPath.size() * 2), static_cast<USHORT>(m_registryPath.size() * 2),
                          m_registryPath.data()};
}

LoadedDriver::~LoadedDriver() {
  if (ntemu::EmulatedKernel* kernel = ntemu::EmulatedKernel::Current()) kernel->RemoveDriver(&m_driver);
}

NTSTATUS LoadedDriver::Load() {
  NTSTATUS status = CreateKeyPath(m_registryPath);
  if (!NT_SUCCESS(status)) return status;
  ntemu::DriverImage image;
  image.fullName = u"\\SystemRoot\\system32\\drivers\\" + m_image.service + u".sys";
  ntemu::EmulatedKernel::Current()->AddDriver(&m_driver, image);
  ksupport::ImageLoaded();
  m_driver.DriverUnload = nullptr;
  status = m_image.entry(&m_driver, &m_path);
  m_loaded = status == STATUS_SUCCESS;
  if (!m_loaded && m_driver.DriverUnload == nullptr) ntemu::EmulatedKernel::Current()->RemoveDriver(&m_driver);
  return status;
}

bool LoadedDriver::Unload() {
  if (m_driver.DriverUnload == nullptr) return false;
  m_driver.DriverUnload(&m_driver);
  m_driver.DriverUnload = nullptr;
  m_loaded = false;
  ntemu::EmulatedKernel::Current()->RemoveDriver(&m_driver);
  return true;
}

}  // namespace driverrunner
