#include "drivers/runner/device_bench.h"

#include "drivers/ksupport/device_walk.h"
#include "drivers/ksupport/module_resolver.h"
#include "drivers/runner/script_words.h"

namespace driverrunner {
namespace {

constexpr ULONG kImageBytes = 0x10000;

}  // namespace

bool DeviceBench::Knows(const std::string& command) {
  return command == "module" || command == "driver" || command == "device" || command == "modules";
}

bool DeviceBench::Error(const std::string& message) {
  m_out << "error: " << message << "\n";
  return false;
}

bool DeviceBench::Run(const std::vector<std::string>& w) {
  if (w[0] == "module") return AddModule(w);
  if (w[0] == "driver") return AddDriver(w);
  if (w[0] == "device") return AddDevice(w);
  return PrintModules(w);
}

bool DeviceBench::AddModule(const std::vector<std::string>& w) {
  unsigned long long bytes = kImageBytes;
  if (w.size() < 3 || w.size() > 4 || (w.size() == 4 && (!ParseNumber(w[3], bytes) || bytes == 0 || bytes > 0x1000000))) {
    return Error("module takes a label, a path and a size of at most 16 MiB");
  }
  m_modules.emplace_back(bytes);
  ntemu::EmulatedKernel::Current()->AddModule(w[2], m_modules.back().data(), static_cast<ULONG>(bytes));
  Name(m_modules.back().data(), w[1]);
  return true;
}

bool DeviceBench::AddDriver(const std::vector<std::string>& w) {
  if (w.size() < 3) return Error("driver takes a label and an image path, or -");
  if (m_drivers.count(w[1]) != 0) return Error("a driver named " + w[1] + " is there already");
  ntemu::DriverImage image;
  image.loaderEntry = w[2] != "-";
  if (image.loaderEntry) image.fullName = Widen(w[2]);
  unsigned long long flags = 0;
  for (std::size_t i = 3; i < w.size(); ++i) {
    if (w[i] == "unlisted") image.listed = false;
    else if (w[i] == "flags" && i + 1 < w.size() && ParseNumber(w[i + 1], flags)) ++i;
    else return Error("driver takes unlisted and flags <n>, not " + w[i]);
  }
  DRIVER_OBJECT* driver = m_world.AddDriver(Widen(w[1]), image, static_cast<ULONG>(flags));
  m_drivers[w[1]] = driver;
  Name(driver->DriverStart, w[1]);
  return true;
}

bool DeviceBench::AddDevice(const std::vector<std::string>& w) {
  if (w.size() < 3) return Error("device takes a name (or -) and a driver");
  auto driver = m_drivers.find(w[2]);
  if (driver == m_drivers.end()) return Error("no driver named " + w[2]);
  DEVICE_OBJECT* below = nullptr;
  bool initializing = false;
  for (std::size_t i = 3; i < w.size(); ++i) {
    if (w[i] == "initializing") {
      initializing = true;
      continue;
    }
    if (w[i] != "on" || i + 1 == w.size()) return Error("device takes on <device> and initializing, not " + w[i]);
    if (w[++i] == "-") {
      if (m_lastDevice == nullptr) return Error("on - needs a device made by a line before");
      below = m_lastDevice;
      continue;
    }
    std::u16string text = Widen(w[i]);
    UNICODE_STRING name{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
    PVOID object = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByName(&name, OBJ_CASE_INSENSITIVE, nullptr, 0, *IoDeviceObjectType, KernelMode,
                                            nullptr, &object))) {
      return Error("no device named " + w[i]);
    }
    below = static_cast<DEVICE_OBJECT*>(object);
    ObDereferenceObject(object);
  }
  std::u16string name = w[1] == "-" ? std::u16string() : Widen(w[1]);
  DEVICE_OBJECT* device = m_world.AddDevice(driver->second, name, below, initializing);
  if (device == nullptr) return Error("the kernel refused the device " + w[1]);
  m_lastDevice = device;
  return true;
}

bool DeviceBench::PrintModules(const std::vector<std::string>& w) {
  if (w.size() > 2 || (w.size() == 2 && w[1] != "devices")) return Error("modules takes devices or nothing");
  bool devices = w.size() == 2;
  RTL_PROCESS_MODULES* table = ksupport::MapDevicesToModules(devices);
  if (table == nullptr) {
    m_out << Joined(w) << ": no table\n";
    return true;
  }
  m_out << Joined(w) << ": " << table->NumberOfModules << " record(s)\n";
  for (ULONG i = 0; i < table->NumberOfModules; ++i) {
    const RTL_PROCESS_MODULE_INFORMATION& record = table->Modules[i];
    auto label = m_labels.find(record.ImageBase);
    const char* path = reinterpret_cast<const char*>(record.FullPathName);
    m_out << "  " << record.LoadOrderIndex << " " << (label != m_labels.end() ? label->second : "?") << ": " << path;
    if (record.OffsetToFileName != 0) m_out << " (" << path + record.OffsetToFileName << ")";
    m_out << ", " << Hex(record.ImageSize) << " bytes, flags " << Hex(record.Flags) << "\n";
  }
  ksupport::FreeModuleTable(table);
  return true;
}

}  // namespace driverrunner
