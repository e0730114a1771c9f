// Version number, exit routines, assertion printer, static initialisers,
// routine table and the System process record.
#include <cstring>
#include <string>
#include <vector>

#include "drivers/ksupport/library_test_fixture.h"
#include "drivers/ksupport/os_version.h"
#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/processors.h"
#include "drivers/ksupport/routine_table.h"
#include "drivers/ksupport/system_process_record.h"

namespace ksupport {
namespace {

class Startup : public LibraryTest {};

void WriteServicePackValue(const char16_t* text) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"\\Registry\\Machine\\SOFTWARE");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  const char16_t* parts[] = {u"\\Registry\\Machine\\SOFTWARE", u"\\Registry\\Machine\\SOFTWARE\\Microsoft",
                             u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT",
                             u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"};
  HANDLE key = nullptr;
  for (const char16_t* part : parts) {
    if (key != nullptr) ZwClose(key);
    RtlInitUnicodeString(&path, part);
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"CSDVersion");
  std::u16string value(text);
  ZwSetValueKey(key, &name, 0, REG_SZ, value.data(), static_cast<ULONG>((value.size() + 1) * 2));
  ZwClose(key);
}

TEST_F(Startup, VersionNumberCountsTheServicePack) {
  struct Case {
    ULONG major, minor;
    const char16_t* text;
    bool hasRtlGetVersion;
    const char16_t* registryText;  // CSDVersion, or null
    LONG expected;
  };
  const Case cases[] = {
      {5, 1, u"Service Pack 3", true, nullptr, 5013},
      {6, 1, u"Service Pack 1", true, nullptr, 6011},
      {6, 1, u"", true, nullptr, 6010},
      {6, 1, u"", true, u"Service Pack 1", 6011},
      {6, 1, u"", true, u"SP2", 6010},  // under 13 bytes: not taken
      {5, 0, u"Service Pack 4", false, nullptr, 5004},
      {6, 2, u"Build 9200 SP 7", true, nullptr, 6020 + 9200},
  };
  for (const Case& c : cases) {
    ntemu::KernelConfig config;
    config.majorVersion = c.major;
    config.minorVersion = c.minor;
    config.servicePack = c.text;
    config.hasRtlGetVersion = c.hasRtlGetVersion;
    Reload(config);
    if (c.registryText != nullptr) WriteServicePackValue(c.registryText);
    EXPECT_EQ(OsVersionNumber(), c.expected) << c.major << "." << c.minor;
  }
}

std::vector<int> g_order;
template <int N>
void Record() {
  g_order.push_back(N);
}

TEST_F(Startup, ExitRoutinesRunInReverseOrderWithTheListFirst) {
  g_order.clear();
  using Fn = void (*)();
  const Fn routines[] = {Record<0>, Record<1>, Record<2>,  Record<3>,  Record<4>,  Record<5>,
                         Record<6>, Record<7>, Record<8>,  Record<9>,  Record<10>, Record<11>,
                         Record<12>, Record<13>, Record<14>, Record<15>, Record<16>};
  // The processor tables' own exit routine takes the first slot.
  RoutineAddress(Routine::RtlGetVersion);
  for (Fn f : routines) ASSERT_EQ(RegisterExitRoutine(f), 0);
  EXPECT_EQ(kernel().OutstandingBlocks(kTagExitNode), 3u);
  kernel().FailAllocations(kTagExitNode, 1);
  EXPECT_EQ(RegisterExitRoutine(Record<99>), -1);
  RunExitRoutines();
  const std::vector<int> expected = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  EXPECT_EQ(g_order, expected);
  EXPECT_EQ(kernel().OutstandingBlocks(kTagExitNode), 0u);
}

TEST_F(Startup, AssertionLinesAreCutAt200Bytes) {
  struct Case {
    const char* file;
    ULONG line;
    const char* text;
    std::string expected;
  };
  const std::string longText(300, 'x');
  const Case cases[] = {
      {"c:\\src\\assertives.cpp", 266, "Runtime static initializer failure.",
       "ASSERT: assertives.cpp:266 \"Runtime static initializer failure.\"\n"},
      {"lib/a.cpp", 0, nullptr, "ASSERT: a.cpp\n"},
      {"a.cpp", 1234567, nullptr, "ASSERT: a.cpp:12345\n"},
      {"a.cpp", 7, longText.c_str(), "ASSERT: a.cpp:7 \"" + std::string(199 - 17, 'x')},
  };
  for (const Case& c : cases) PrintAssertion(c.file, c.line, c.text);
  auto lines = kernel().DebugLines();
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i], cases[i].expected);
}

TEST_F(Startup, StaticInitializersCheckTheImageWasLoaded) {
  RunStaticInitializers();
  EXPECT_TRUE(kernel().DebugLines().empty());
  RunExitRoutines();
  Globals().dataLoaded = false;
  Globals().routineTableBuilt = false;
  RunStaticInitializers();
  auto lines = kernel().DebugLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ASSERT: assertives.cpp:266 \"Runtime static initializer failure.\"\n");
}

TEST_F(Startup, RoutineTableFollowsTheVersion) {
  struct Case {
    ULONG major, minor;
    bool groupAware, queued;
  };
  const Case cases[] = {{6, 1, true, true}, {6, 0, false, true}, {5, 1, false, true}, {5, 0, false, false}};
  for (const Case& c : cases) {
    ntemu::KernelConfig config;
    config.majorVersion = c.major;
    config.minorVersion = c.minor;
    config.servicePack = u"";
    config.processorCount = 3;
    Reload(config);
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    EXPECT_EQ(RoutineAddress(Routine::KeQueryActiveProcessorCountEx) != nullptr, c.groupAware);
    EXPECT_EQ(RoutineAddress(Routine::KeAcquireInStackQueuedSpinLock) != nullptr, c.queued);
    EXPECT_EQ(RoutineAddress(Routine::ObRegisterCallbacks), nullptr);  // not in this kernel
    // Every road to the counts gives the same answer.
    EXPECT_EQ(MaximumProcessorCount(), 3u);
    EXPECT_EQ(ActiveProcessorCount(), 3u);
    EXPECT_EQ(HasNodeTables(), c.groupAware);
  }
}

TEST_F(Startup, SystemProcessRecordFindsNameAndStartAddress) {
  RunStaticInitializers();
  const SystemProcessRecord& record = SystemProcess();
  EXPECT_EQ(record.process, PsGetCurrentProcess());
  EXPECT_EQ(record.processId, reinterpret_cast<HANDLE>(std::uintptr_t{4}));
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(record.process) + record.imageNameOffset, "System", 6), 0);
  EXPECT_GT(record.startAddressSlot, 0);
}

}  // namespace
}  // namespace ksupport
