// The module table completed from the devices: the walk of "\Device" and of
// each device's attachment stack over an emulated machine.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drivers/ksupport/device_walk.h"
#include "drivers/ksupport/library_test_fixture.h"
#include "drivers/ksupport/module_resolver.h"
#include "drivers/ntemu/testing/device_world.h"

namespace ksupport {
namespace {

constexpr char16_t kDrivers[] = u"\\SystemRoot\\system32\\drivers\\";

ntemu::DriverImage Image(const std::u16string& file, bool listed) {
  ntemu::DriverImage image;
  image.fullName = kDrivers + file;
  image.listed = listed;
  return image;
}

struct Record {
  std::string path;
  std::string file;
  const void* base;
  ULONG size;
  ULONG flags;
};

bool operator==(const Record& a, const Record& b) {
  return a.path == b.path && a.file == b.file && a.base == b.base && a.size == b.size && a.flags == b.flags;
}
void PrintTo(const Record& r, std::ostream* out) {
  *out << r.path << " [" << r.file << "] " << r.base << " " << r.size << " flags " << r.flags;
}

std::vector<Record> Records(const RTL_PROCESS_MODULES* table) {
  std::vector<Record> out;
  for (ULONG i = 0; table != nullptr && i < table->NumberOfModules; ++i) {
    const RTL_PROCESS_MODULE_INFORMATION& m = table->Modules[i];
    EXPECT_EQ(m.LoadOrderIndex, i);
    const char* path = reinterpret_cast<const char*>(m.FullPathName);
    out.push_back({path, path + m.OffsetToFileName, m.ImageBase, m.ImageSize, m.Flags});
  }
  return out;
}

class DeviceWalk : public LibraryTest {
 protected:
  void TearDown() override {
    m_world.Clear();
    LibraryTest::TearDown();
  }

  // A module the list shows that no driver object stands for (the kernel, the HAL).
  void AddModule(const std::string& label, const std::string& path, ULONG size) {
    m_blocks.push_back(std::make_unique<unsigned char[]>(size));
    kernel().AddModule(path, m_blocks.back().get(), size);
    m_expected[label] = {path, path.substr(path.rfind('\\') + 1), m_blocks.back().get(), size, 0};
  }
  DRIVER_OBJECT* AddDriver(const std::string& label, const ntemu::DriverImage& image, ULONG flags = 0) {
    DRIVER_OBJECT* driver = m_world.AddDriver(std::u16string(label.begin(), label.end()), image, flags);
    std::string path(image.fullName.begin(), image.fullName.end());
    if (!image.loaderEntry) path = "\\Driver\\" + label;
    else if (path.empty()) path = std::string(image.baseName.begin(), image.baseName.end());
    m_expected[label] = {path, path.substr(path.rfind('\\') + 1), driver->DriverStart, driver->DriverSize, flags};
    return driver;
  }

  // The kernel and the HAL; disk and partmgr, listed; drivers whose images
  // the list does not show, each found only through a device of its own:
  // filters above \Device\Disk0, a device with a long name, a driver the
  // list shows smaller than its image, one named only by the loader's base
  // name, one with no loader entry, and an unnamed device below
  // \Device\Upper. Not found: a device still initializing, a device in a
  // folder of \Device, even with a link to it.
  void BuildMachine() {
    AddModule("ntoskrnl", "\\SystemRoot\\system32\\ntoskrnl.exe", 0x4000);
    AddModule("hal", "\\SystemRoot\\system32\\hal.dll", 0x1000);
    DRIVER_OBJECT* disk = AddDriver("disk", Image(u"disk.sys", true));
    DRIVER_OBJECT* partmgr = AddDriver("partmgr", Image(u"partmgr.sys", true));
    DRIVER_OBJECT* resized = AddDriver("resized", Image(u"resized.sys", false));
    kernel().AddModule("\\SystemRoot\\system32\\drivers\\resized.sys", resized->DriverStart, resized->DriverSize / 2);
    m_expected["resized (listed)"] = {"\\SystemRoot\\system32\\drivers\\resized.sys", "resized.sys",
                                      resized->DriverStart, resized->DriverSize / 2, 0};
    DRIVER_OBJECT* hidden = AddDriver("hidden", Image(u"hidden.sys", false), 0x12);
    ntemu::DriverImage baseOnly;
    baseOnly.baseName = u"basenamed.sys";
    baseOnly.listed = false;
    DRIVER_OBJECT* basenamed = AddDriver("basenamed", baseOnly);
    ntemu::DriverImage noEntry = Image(u"noentry.sys", false);
    noEntry.loaderEntry = false;
    DRIVER_OBJECT* noentry = AddDriver("noentry", noEntry, 0x2);
    DRIVER_OBJECT* longname = AddDriver("longname", Image(u"longname.sys", false));
    DRIVER_OBJECT* lower = AddDriver("lower", Image(u"lower.sys", false));
    DRIVER_OBJECT* upper = AddDriver("upper", Image(u"upper.sys", false));
    DRIVER_OBJECT* late = AddDriver("late", Image(u"late.sys", false));
    DRIVER_OBJECT* deep = AddDriver("deep", Image(u"deep.sys", false));

    DEVICE_OBJECT* disk0 = m_world.AddDevice(disk, u"\\Device\\Disk0");
    m_world.AddDevice(partmgr, u"", disk0);
    m_world.AddDevice(hidden, u"", disk0);
    m_world.AddDevice(basenamed, u"", disk0);
    m_world.AddDevice(disk, u"\\Device\\Disk1");
    m_world.AddDevice(hidden, u"\\Device\\Hidden2");
    m_world.AddDevice(longname, u"\\Device\\LongName" + std::u16string(300, u'x'));
    m_world.AddDevice(noentry, u"\\Device\\NoEntry");
    m_world.AddDevice(resized, u"\\Device\\Resized");
    m_world.AddDevice(upper, u"\\Device\\Upper", m_world.AddDevice(lower, u""));
    m_world.AddDevice(late, u"\\Device\\Starting", nullptr, true);
    m_world.AddDevice(deep, u"\\Device\\Harddisk0\\DR0");
    ASSERT_TRUE(m_world.AddLink(u"\\Device\\Alias", u"\\Device\\Harddisk0\\DR0"));
  }
  void TakeDown() {
    m_world.Clear();
    m_blocks.clear();
    m_expected.clear();
  }

  std::vector<Record> Expected(const std::vector<std::string>& labels) {
    std::vector<Record> out;
    for (const std::string& label : labels) out.push_back(m_expected.at(label));
    return out;
  }

  ntemu::testing::DeviceWorld m_world;
  std::vector<std::unique_ptr<unsigned char[]>> m_blocks;
  std::map<std::string, Record> m_expected;
};

TEST_F(DeviceWalk, FindsTheDriversOfEveryStackOfTheDeviceDirectory) {
  const std::vector<std::string> listed = {"ntoskrnl", "hal", "disk", "partmgr", "resized (listed)"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = listed;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* what;
    ULONG major, minor;
    const char* hidden;  // a routine the kernel does not have
    bool withDevices;
    std::vector<std::string> expected;
    std::size_t debugLines;  // devices that could not be referenced for another reason than their absence
  };
  const Case cases[] = {
      {"the module list alone", 6, 1, nullptr, false, listed, 0},
      {"devices, from the bottom of each stack", 6, 1, nullptr, true,
       with({"hidden", "basenamed", "longname", "noentry", "resized", "lower", "upper"}), 0},
      {"before 5.1 a stack is walked from the named device up", 5, 0, nullptr, true,
       with({"hidden", "basenamed", "longname", "noentry", "resized", "upper"}), 0},
      {"no ObReferenceObjectByName", 6, 1, "ObReferenceObjectByName", true, listed, 8},
      {"no ZwQueryDirectoryObject", 6, 1, "ZwQueryDirectoryObject", true, listed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ntemu::KernelConfig config;
    config.majorVersion = c.major;
    config.minorVersion = c.minor;
    Reload(config);
    BuildMachine();
    if (c.hidden != nullptr) kernel().HideRoutine(c.hidden);
    RunStaticInitializers();
    RTL_PROCESS_MODULES* table = MapDevicesToModules(c.withDevices);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(Records(table), Expected(c.expected));
    FreeModuleTable(table);
    std::size_t lines = 0;
    for (const std::string& line : kernel().DebugLines()) lines += line.find("could not be referenced") != std::string::npos;
    EXPECT_EQ(lines, c.debugLines);
    TakeDown();
  }
}

TEST_F(DeviceWalk, TheTableGrowsPastItsFirstBuffer) {
  // The first buffer holds 49 records: 45 listed, then 6 found by the walk.
  for (int i = 0; i < 45; ++i) AddModule("m" + std::to_string(i), "\\SystemRoot\\m" + std::to_string(i) + ".sys", 0x100);
  std::vector<std::string> labels;
  for (int i = 0; i < 45; ++i) labels.push_back("m" + std::to_string(i));
  for (int i = 0; i < 6; ++i) {
    std::string label = "hidden" + std::to_string(i);
    std::u16string name(label.begin(), label.end());
    m_world.AddDevice(AddDriver(label, Image(name + u".sys", false)), u"\\Device\\" + name);
    labels.push_back(label);
  }
  RunStaticInitializers();
  RTL_PROCESS_MODULES* table = MapDevicesToModules(true);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(Records(table), Expected(labels));
  FreeModuleTable(table);
}

}  // namespace
}  // namespace ksupport
