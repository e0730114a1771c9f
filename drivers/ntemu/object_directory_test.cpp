// The object directory, device stacks and object references of the emulated
// kernel, as the support library's device walk reads them.
#include <string>
#include <utility>
#include <vector>

#include "drivers/ntemu/testing/device_world.h"
#include "drivers/ntemu/testing/kernel_test.h"

namespace ntemu {
namespace {

using Listing = std::vector<std::pair<std::u16string, std::u16string>>;

std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

class ObjectDirectory : public testing::KernelTest {
 protected:
  void TearDown() override {
    m_world.Clear();
    KernelTest::TearDown();
  }

  static NTSTATUS OpenDirectory(const char16_t* path, HANDLE& directory) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenDirectoryObject(&directory, DIRECTORY_QUERY, &attributes);
  }

  // The whole listing in one query.
  static Listing List(const char16_t* path) {
    HANDLE directory = nullptr;
    Listing out;
    if (OpenDirectory(path, directory) != STATUS_SUCCESS) return out;
    alignas(8) UCHAR buffer[4096];
    ULONG context = 0, returned = 0;
    NTSTATUS status = ZwQueryDirectoryObject(directory, buffer, sizeof buffer, kFalse, kTrue, &context, &returned);
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_NO_MORE_ENTRIES) << std::hex << status;
    for (auto* entry = reinterpret_cast<OBJECT_DIRECTORY_INFORMATION*>(buffer);
         status == STATUS_SUCCESS && entry->Name.Buffer != nullptr; ++entry) {
      out.emplace_back(Text(entry->Name), Text(entry->TypeName));
    }
    ZwClose(directory);
    return out;
  }

  // A ready device the test deletes itself.
  static DEVICE_OBJECT* Create(DRIVER_OBJECT* driver, const char16_t* path) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    DEVICE_OBJECT* device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, 0, path[0] != 0 ? &name : nullptr, FILE_DEVICE_UNKNOWN, 0, kFalse, &device),
              STATUS_SUCCESS);
    if (device != nullptr) device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
  }

  static NTSTATUS Reference(const char16_t* path, POBJECT_TYPE type, PVOID& object) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    return ObReferenceObjectByName(&name, OBJ_CASE_INSENSITIVE, nullptr, 0, type, KernelMode, nullptr, &object);
  }

  // \Device\Disk0 with an unnamed filter above it, a device in the folder
  // \Device\Harddisk0, a device still initializing, and a link to the disk.
  void BuildMachine() {
    m_disk = m_world.AddDriver(u"disk", {});
    m_filter = m_world.AddDriver(u"filter", {});
    m_disk0 = m_world.AddDevice(m_disk, u"\\Device\\Disk0");
    m_world.AddDevice(m_filter, u"", m_disk0);
    m_world.AddDevice(m_disk, u"\\Device\\Harddisk0\\DR0");
    m_world.AddDevice(m_disk, u"\\Device\\Starting", nullptr, true);
    ASSERT_TRUE(m_world.AddLink(u"\\Device\\Alias", u"\\Device\\Disk0"));
  }

  testing::DeviceWorld m_world;
  DRIVER_OBJECT* m_disk = nullptr;
  DRIVER_OBJECT* m_filter = nullptr;
  DEVICE_OBJECT* m_disk0 = nullptr;
};

TEST_F(ObjectDirectory, ListsNamesByDirectoryInNameOrder) {
  BuildMachine();
  EXPECT_EQ(List(u"\\Device"), (Listing{{u"Alias", u"SymbolicLink"},
                                        {u"Disk0", u"Device"},
                                        {u"Harddisk0", u"Directory"},
                                        {u"Starting", u"Device"}}));
  EXPECT_EQ(List(u"\\device\\HARDDISK0"), (Listing{{u"DR0", u"Device"}}));
  EXPECT_EQ(List(u"\\Driver"), (Listing{{u"disk", u"Driver"}, {u"filter", u"Driver"}}));
  EXPECT_EQ(List(u"\\"), (Listing{{u"Device", u"Directory"}, {u"Driver", u"Directory"}}));
  HANDLE directory = nullptr;
  EXPECT_EQ(OpenDirectory(u"\\Device\\Disk0", directory), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(OpenDirectory(u"\\Nowhere", directory), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ObjectDirectory, QueriesTellTheRoomTheyNeedAndWhereTheyStopped) {
  BuildMachine();
  HANDLE directory = nullptr;
  ASSERT_EQ(OpenDirectory(u"\\Device", directory), STATUS_SUCCESS);
  alignas(8) UCHAR buffer[512];
  auto* entries = reinterpret_cast<OBJECT_DIRECTORY_INFORMATION*>(buffer);
  ULONG context = 0, returned = 0;
  // One entry: two slots (the entry and the end) and "Alias", "SymbolicLink" terminated.
  const ULONG oneEntry = 2 * sizeof(OBJECT_DIRECTORY_INFORMATION) + (6 + 13) * sizeof(WCHAR);
  EXPECT_EQ(ZwQueryDirectoryObject(directory, buffer, oneEntry - 1, kTrue, kTrue, &context, &returned),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(returned, oneEntry);
  ASSERT_EQ(ZwQueryDirectoryObject(directory, buffer, oneEntry, kTrue, kTrue, &context, &returned), STATUS_SUCCESS);
  EXPECT_EQ(Text(entries[0].Name), u"Alias");
  EXPECT_EQ(entries[1].Name.Buffer, nullptr);
  EXPECT_EQ(context, 1u);
  // Room for two of the three left: the caller is told more remain.
  const ULONG twoEntries = 3 * sizeof(OBJECT_DIRECTORY_INFORMATION) + (6 + 7 + 10 + 10) * sizeof(WCHAR);
  EXPECT_EQ(ZwQueryDirectoryObject(directory, buffer, twoEntries, kFalse, kFalse, &context, &returned),
            STATUS_MORE_ENTRIES);
  EXPECT_EQ(Text(entries[1].Name), u"Harddisk0");
  EXPECT_EQ(context, 3u);
  EXPECT_EQ(ZwQueryDirectoryObject(directory, buffer, sizeof buffer, kTrue, kFalse, &context, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(Text(entries[0].Name), u"Starting");
  EXPECT_EQ(ZwQueryDirectoryObject(directory, buffer, sizeof buffer, kTrue, kFalse, &context, &returned),
            STATUS_NO_MORE_ENTRIES);
  ASSERT_EQ(ZwQueryDirectoryObject(directory, buffer, sizeof buffer, kTrue, kTrue, &context, &returned), STATUS_SUCCESS);
  EXPECT_EQ(Text(entries[0].Name), u"Alias");
  ZwClose(directory);
}

TEST_F(ObjectDirectory, ReferencesByNameFollowLinksAndCheckTheType) {
  BuildMachine();
  struct Case {
    const char16_t* name;
    POBJECT_TYPE type;
    NTSTATUS status;
    const void* object;
  };
  const Case cases[] = {
      {u"\\Device\\Disk0", *IoDeviceObjectType, STATUS_SUCCESS, m_disk0},
      {u"\\DEVICE\\disk0", nullptr, STATUS_SUCCESS, m_disk0},
      {u"\\Device\\Alias", *IoDeviceObjectType, STATUS_SUCCESS, m_disk0},
      {u"\\Driver\\disk", *IoDriverObjectType, STATUS_SUCCESS, m_disk},
      {u"\\Driver\\disk", *IoDeviceObjectType, STATUS_OBJECT_TYPE_MISMATCH, nullptr},
      {u"\\Device\\Harddisk0", *IoDeviceObjectType, STATUS_OBJECT_TYPE_MISMATCH, nullptr},
      {u"\\Device\\Starting", *IoDeviceObjectType, STATUS_NO_SUCH_DEVICE, nullptr},
      {u"\\Device\\Absent", *IoDeviceObjectType, STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
      {u"Device\\Disk0", *IoDeviceObjectType, STATUS_OBJECT_NAME_INVALID, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    PVOID object = nullptr;
    EXPECT_EQ(Reference(c.name, c.type, object), c.status);
    EXPECT_EQ(object, c.object);
    if (object != nullptr) ObDereferenceObject(object);
  }
}

TEST_F(ObjectDirectory, StacksGrowOnTopAndKnowTheirBottom) {
  DRIVER_OBJECT* driver = m_world.AddDriver(u"stack", {});
  DEVICE_OBJECT* bottom = Create(driver, u"\\Device\\Bottom");
  DEVICE_OBJECT* middle = Create(driver, u"");
  DEVICE_OBJECT* top = Create(driver, u"");
  EXPECT_EQ(IoAttachDeviceToDeviceStack(middle, bottom), bottom);
  EXPECT_EQ(IoAttachDeviceToDeviceStack(top, bottom), middle);  // on the stack's top, not on `bottom`
  EXPECT_EQ(bottom->AttachedDevice, middle);
  EXPECT_EQ(middle->AttachedDevice, top);
  EXPECT_EQ(top->DeviceObjectExtension->AttachedTo, middle);
  EXPECT_EQ((std::vector<int>{bottom->StackSize, middle->StackSize, top->StackSize}), (std::vector<int>{1, 2, 3}));
  // The driver's list holds its devices, newest first.
  EXPECT_EQ(driver->DeviceObject, top);
  EXPECT_EQ(top->NextDevice, middle);
  EXPECT_EQ(middle->NextDevice, bottom);

  DEVICE_OBJECT* base = IoGetDeviceAttachmentBaseRef(top);
  EXPECT_EQ(base, bottom);
  IoDetachDevice(middle);
  EXPECT_EQ(middle->AttachedDevice, nullptr);
  EXPECT_EQ(top->DeviceObjectExtension->AttachedTo, nullptr);
  IoDeleteDevice(top);
  EXPECT_EQ(driver->DeviceObject, middle);
  IoDetachDevice(bottom);
  IoDeleteDevice(middle);
  // A referenced device leaves the directory at once but stays in memory
  // until the reference goes.
  IoDeleteDevice(bottom);
  EXPECT_EQ(List(u"\\Device"), Listing{});
  EXPECT_EQ(base->DeviceObjectExtension->DeviceObject, bottom);
  ObDereferenceObject(base);
  EXPECT_EQ(driver->DeviceObject, nullptr);
}

TEST_F(ObjectDirectory, WhatDriversLeaveIsReported) {
  DRIVER_OBJECT* driver = m_world.AddDriver(u"leaky", {});
  Create(driver, u"\\Device\\Leaky");
  ExpectMisuses();
  PVOID object = nullptr;
  ASSERT_EQ(Reference(u"\\Device\\Leaky", *IoDeviceObjectType, object), STATUS_SUCCESS);
  ObDereferenceObject(object);
  ObDereferenceObject(object);
  EXPECT_TRUE(testing::OneMisuseOf(TakeMisuses(), MisuseKind::ReferenceMisuse));
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\Leaky");
  DEVICE_OBJECT* second = nullptr;
  EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, kFalse, &second), STATUS_OBJECT_NAME_COLLISION);

  ASSERT_EQ(Reference(u"\\Device\\Leaky", *IoDeviceObjectType, object), STATUS_SUCCESS);
  EXPECT_FALSE(kernel().CheckBalanced());
  std::vector<Misuse> misuses = TakeMisuses();
  ASSERT_EQ(misuses.size(), 2u);
  EXPECT_EQ(misuses[0].kind, MisuseKind::ReferenceMisuse);
  EXPECT_EQ(misuses[0].message, "1 reference(s) to \\Device\\Leaky still held");
  EXPECT_EQ(misuses[1].kind, MisuseKind::DeviceLeaked);
  EXPECT_EQ(misuses[1].message, "device object \\Device\\Leaky is still present");
  EXPECT_EQ(driver->DeviceObject, nullptr);
}

}  // namespace
}  // namespace ntemu
