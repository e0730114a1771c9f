// The emulated kernel's services behave as the drivers expect of the kernel.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/ntemu/testing/kernel_test.h"

namespace ntemu {
namespace {

class KernelServices : public testing::KernelTest {
 protected:
  static HANDLE Open(const char16_t* path, bool create, NTSTATUS* status = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS result = create ? ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr)
                             : ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
    if (status != nullptr) *status = result;
    return NT_SUCCESS(result) ? key : nullptr;
  }
};

TEST_F(KernelServices, RegistryValuesCrossAsKernelBytes) {
  HANDLE top = Open(u"\\Registry\\Machine\\SYSTEM", true);
  ASSERT_NE(top, nullptr);
  NTSTATUS status = 0;
  EXPECT_EQ(Open(u"\\Registry\\Machine\\SYSTEM\\Missing\\Deeper", true, &status), nullptr);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
  HANDLE key = Open(u"\\Registry\\Machine\\system\\KernelTest", true);
  ASSERT_NE(key, nullptr);

  UNICODE_STRING dwordName, textName, missingName;
  RtlInitUnicodeString(&dwordName, u"Count");
  RtlInitUnicodeString(&textName, u"Text");
  RtlInitUnicodeString(&missingName, u"Missing");
  ULONG seven = 7;
  ASSERT_EQ(ZwSetValueKey(key, &dwordName, 0, REG_DWORD, &seven, 4), STATUS_SUCCESS);
  const char16_t text[] = u"ab\U0001F600";
  ASSERT_EQ(ZwSetValueKey(key, &textName, 0, REG_SZ, const_cast<char16_t*>(text), sizeof text), STATUS_SUCCESS);

  // The text reads back as the same UTF-16 bytes, the pair included.
  alignas(8) UCHAR buffer[64];
  ULONG needed = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &textName, KeyValuePartialInformation, buffer, sizeof buffer, &needed),
            STATUS_SUCCESS);
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  EXPECT_EQ(info->Type, REG_SZ);
  ASSERT_EQ(info->DataLength, sizeof text);
  EXPECT_EQ(std::memcmp(info->Data, text, sizeof text), 0);

  // Small buffers: under the header too small, under the data an overflow
  // with the header filled; both tell the size needed.
  EXPECT_EQ(ZwQueryValueKey(key, &textName, KeyValuePartialInformation, buffer, 8, &needed), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, kKeyValuePartialHeader + sizeof text);
  EXPECT_EQ(ZwQueryValueKey(key, &dwordName, KeyValuePartialInformation, buffer, 14, &needed), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(info->DataLength, 4u);
  EXPECT_EQ(needed, 16u);
  EXPECT_EQ(ZwQueryValueKey(key, &missingName, KeyValuePartialInformation, buffer, sizeof buffer, &needed),
            STATUS_OBJECT_NAME_NOT_FOUND);

  // Direct queries: a DWORD into a ULONG, a text into a counted string.
  ULONG count = 0;
  WCHAR textBuffer[8] = {};
  UNICODE_STRING textOut{0, sizeof textBuffer, textBuffer};
  RTL_QUERY_REGISTRY_TABLE table[3] = {};
  table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, u"Count", &count, 0, nullptr, 0};
  table[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, u"Text", &textOut, 0, nullptr, 0};
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<WCHAR*>(key), table, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(textOut.Length, sizeof text - 2);
  table[1].Name = u"Missing";
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<WCHAR*>(key), table, nullptr, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);

  // A key opened for reading cannot be written.
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"KernelTest");
  OBJECT_ATTRIBUTES relative;
  InitializeObjectAttributes(&relative, &path, OBJ_KERNEL_HANDLE, top, nullptr);
  HANDLE readOnly = nullptr;
  ASSERT_EQ(ZwOpenKey(&readOnly, KEY_READ, &relative), STATUS_SUCCESS);
  EXPECT_EQ(ZwSetValueKey(readOnly, &dwordName, 0, REG_DWORD, &seven, 4), STATUS_ACCESS_DENIED);
  ZwClose(readOnly);
  ZwClose(key);
  ZwClose(top);
}

TEST_F(KernelServices, DpcsRunAtDispatchLevelOnTheirProcessor) {
  struct Seen {
    std::atomic<ULONG> processor{99};
    std::atomic<KIRQL> irql{0};
  };
  Seen seen[4];
  KDPC dpcs[4];
  for (CCHAR i = 0; i < 4; ++i) {
    KeInitializeDpc(
        &dpcs[static_cast<int>(i)],
        [](KDPC*, PVOID context, PVOID, PVOID) {
          auto* s = static_cast<Seen*>(context);
          s->processor = KeGetCurrentProcessorNumber();
          s->irql = KeGetCurrentIrql();
        },
        &seen[static_cast<int>(i)]);
    KeSetTargetProcessorDpc(&dpcs[static_cast<int>(i)], static_cast<CCHAR>(3 - i));
    EXPECT_EQ(KeInsertQueueDpc(&dpcs[static_cast<int>(i)], nullptr, nullptr), kTrue);
  }
  KeFlushQueuedDpcs();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].processor.load(), static_cast<ULONG>(3 - i));
    EXPECT_EQ(seen[i].irql.load(), DISPATCH_LEVEL);
  }
}

TEST_F(KernelServices, RoutinesAreFoundAsTheVersionHasThem) {
  struct Case {
    ULONG major, minor;
    const char16_t* routine;
    bool found;
  };
  const Case cases[] = {
      {6, 1, u"KeQueryActiveProcessorCountEx", true}, {6, 0, u"KeQueryActiveProcessorCountEx", false},
      {6, 0, u"KeQueryActiveProcessorCount", true},   {5, 1, u"KeQueryActiveProcessorCount", false},
      {5, 1, u"KeAcquireInStackQueuedSpinLock", true}, {6, 1, u"NoSuchRoutine", false},
  };
  for (const Case& c : cases) {
    KernelConfig config;
    config.majorVersion = c.major;
    config.minorVersion = c.minor;
    Restart(config);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, c.routine);
    EXPECT_EQ(MmGetSystemRoutineAddress(&name) != nullptr, c.found) << c.major << "." << c.minor;
  }
  kernel().HideRoutine("KeQueryActiveProcessorCount");
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"KeQueryActiveProcessorCount");
  EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
}

TEST_F(KernelServices, DeviceControlIsBufferedAndBounded) {
  kernel().RegisterDevice(u"\\Device\\Echo", [](ULONG code, const void* input, ULONG inputLength, void* output,
                                                 ULONG outputLength, ULONG_PTR& information) {
    if (code != 7) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG n = inputLength < outputLength ? inputLength : outputLength;
    std::memmove(output, input, n);
    information = n;
    return STATUS_SUCCESS;
  });
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\device\\ECHO");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE file = nullptr;
  ASSERT_EQ(ZwOpenFile(&file, FILE_READ_DATA, &attributes, &io, 0, 0), STATUS_SUCCESS);
  char in[] = "hello";
  char out[3] = {};
  EXPECT_EQ(ZwDeviceIoControlFile(file, nullptr, nullptr, nullptr, &io, 7, in, sizeof in, out, sizeof out),
            STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 3u);
  EXPECT_EQ(std::string(out, 3), "hel");
  EXPECT_EQ(ZwDeviceIoControlFile(file, nullptr, nullptr, nullptr, &io, 8, in, sizeof in, out, sizeof out),
            STATUS_INVALID_DEVICE_REQUEST);
  ZwClose(file);
  RtlInitUnicodeString(&name, u"\\Device\\Absent");
  EXPECT_EQ(ZwOpenFile(&file, FILE_READ_DATA, &attributes, &io, 0, 0), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KernelServices, ModuleListTellsTheSizeItNeeds) {
  static const unsigned char image[16] = {};
  kernel().AddModule("\\SystemRoot\\system32\\ntoskrnl.exe", image, sizeof image);
  kernel().AddModule("ndis.sys", image, sizeof image);
  ULONG needed = 0;
  alignas(8) UCHAR small[16];
  EXPECT_EQ(ZwQuerySystemInformation(SystemModuleInformation, small, sizeof small, &needed),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(needed, kProcessModulesHeader + 2 * sizeof(RTL_PROCESS_MODULE_INFORMATION));
  std::vector<unsigned long long> buffer(needed / 8 + 1);
  auto* modules = reinterpret_cast<RTL_PROCESS_MODULES*>(buffer.data());
  ASSERT_EQ(ZwQuerySystemInformation(SystemModuleInformation, modules, needed, &needed), STATUS_SUCCESS);
  ASSERT_EQ(modules->NumberOfModules, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(modules->Modules[0].FullPathName) +
                        modules->Modules[0].OffsetToFileName),
            "ntoskrnl.exe");
  EXPECT_EQ(modules->Modules[1].OffsetToFileName, 0);
  EXPECT_EQ(ZwQuerySystemInformation(5, modules, needed, &needed), STATUS_INVALID_INFO_CLASS);
}

TEST_F(KernelServices, SystemThreadsRunAndAreWaitedFor) {
  static std::atomic<int> ran{0};
  ran = 0;
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID) {
                  ran = KeGetCurrentIrql() == PASSIVE_LEVEL ? 1 : 2;
                  PsTerminateSystemThread(STATUS_SUCCESS);
                },
                nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwWaitForSingleObject(thread, kFalse, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ran.load(), 1);
  ZwClose(thread);
}

}  // namespace
}  // namespace ntemu
