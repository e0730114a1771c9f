// The scan plug-in driver against doubles of the platform: its start and
// its failures, its registration as providers come and go, its verdicts,
// its version record and its unload.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drivers/kvgscan/kvgscan_driver.h"
#include "drivers/kvgscan/scan_request_data.h"
#include "drivers/kvgscan/testing/platform_doubles.h"
#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/service_registry.h"
#include "drivers/ksupport/wide_string.h"
#include "drivers/ntemu/testing/kernel_test.h"
#include "drivers/runner/driver_loader.h"

namespace kvgscan {
namespace {

using testing::PlatformDouble;
using testing::ScanRequestDouble;

class KvgScan : public ntemu::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    m_driver = std::make_unique<driverrunner::LoadedDriver>(*driverrunner::FindDriverImage(u"kvgscan"));
  }
  void TearDown() override {
    if (m_platform.plugin() != nullptr) m_platform.UnloadPlugin();
    m_driver->Unload();
    m_driver.reset();
    KernelTest::TearDown();
  }
  // The "DriverEntry" value of the service key, or -1 when it is absent.
  LONGLONG DriverEntryValue() {
    UNICODE_STRING path;
    std::u16string text = m_driver->registryPath();
    path = UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return -1;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"DriverEntry");
    alignas(8) UCHAR buffer[32];
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &needed);
    ZwClose(key);
    if (!NT_SUCCESS(status)) return -1;
    ULONG value = 0;
    std::memcpy(&value, reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer)->Data, 4);
    return value;
  }
  void StartRegistered() {
    m_platform.InstallQuarnel(kernel());
    ASSERT_EQ(m_driver->Load(), STATUS_SUCCESS);
    m_platform.AnnounceFactory();
    m_platform.AnnounceScanner();
    ASSERT_TRUE(m_platform.ScanHandlerRegistered());
  }

  PlatformDouble m_platform;
  std::unique_ptr<driverrunner::LoadedDriver> m_driver;
};

TEST_F(KvgScan, StartsRegistersAnswersAndUnloadsClean) {
  StartRegistered();
  EXPECT_EQ(m_platform.askedServiceName, u"kvgscan");
  EXPECT_EQ(m_platform.registrationName, u"KVG Scan Plugin");
  EXPECT_EQ(m_platform.registerWhat, 511u);
  EXPECT_EQ(m_platform.registerWhen, 2050u);
  auto links = kernel().SymbolicLinks();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links.begin()->first, u"\\Device\\kvgscan.GRANITE.15.6.0.560");
  EXPECT_EQ(links.begin()->second, u"\\Driver\\kvgscan");
  EXPECT_EQ(DriverEntryValue(), -1);  // nothing written on success
  EXPECT_FALSE(m_driver->Unload());   // not unloadable while the platform holds the plug-in

  m_platform.UnloadPlugin();
  EXPECT_EQ(m_platform.connectionReleases.load(), 1);
  EXPECT_TRUE(m_driver->Unload());
  EXPECT_TRUE(kernel().SymbolicLinks().empty());
  EXPECT_EQ(kernel().OutstandingBlocks(), 0u);
}

TEST_F(KvgScan, VerdictsFollowTheDataTheStoreAndTheScanner) {
  StartRegistered();
  struct Case {
    const char* name;
    std::vector<UCHAR> data;
    bool storeKnows;
    LONG scannerAnswer;
    ULONG verdict;
    int scannerCalls;
  };
  const Case cases[] = {
      {"seven bytes", {1, 2, 3, 4, 1, 0, 0}, false, 1, 0, 0},
      {"no data", {}, false, 1, 0, 0},
      {"scanner says block", {0x2B, 0x1A, 0, 0, 0, 0, 0, 0}, false, 1, 16, 1},
      {"scanner says pass", {0x2B, 0x1A, 0, 0, 0, 0, 0, 0}, false, 0, 0, 1},
      {"flag byte set", {0x2B, 0x1A, 0, 0, 1, 0, 0, 0}, false, 0, 16, 1},
      {"known to the store", {0x2B, 0x1A, 0, 0, 0, 0, 0, 0}, true, 1, 0, 0},
      {"known, flag set", {0x2B, 0x1A, 0, 0, 7, 0, 0, 0}, true, 1, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_platform.scannerAnswer = c.scannerAnswer;
    m_platform.scannerCalls = 0;
    ScanRequestDouble request(c.data, c.storeKnows);
    EXPECT_EQ(m_platform.Scan(request), c.verdict);
    EXPECT_EQ(m_platform.scannerCalls.load(), c.scannerCalls);
    if (c.data.size() >= 8) {
      ASSERT_EQ(request.LookedUp().size(), 1u);
      EXPECT_EQ(request.LookedUp()[0], u"APRS:1a2b");
    }
  }
  // Without a scanner service the request's own decider answers.
  m_platform.RemoveScanner();
  ScanRequestDouble decided({1, 0, 0, 0, 0, 0, 0, 0}, false, true);
  EXPECT_EQ(m_platform.Scan(decided), 16u);
  ScanRequestDouble undecided({1, 0, 0, 0, 0, 0, 0, 0}, false, false);
  EXPECT_EQ(m_platform.Scan(undecided), 0u);
}

TEST_F(KvgScan, StartFailuresLeaveTheirStatusInTheServiceKey) {
  struct Case {
    const char* name;
    bool quarnel;
    ULONG magic, highest, lowest;
    bool nullManager;
    NTSTATUS managerStatus;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"no quarnel", false, kDescriptorMagic, 200000, 100000, false, 0, STATUS_ILL_FORMED_SERVICE_ENTRY},
      {"wrong magic", true, 0x41424344, 200000, 100000, false, 0, STATUS_ILL_FORMED_SERVICE_ENTRY},
      {"highest 155999", true, kDescriptorMagic, 155999, 100000, false, 0, STATUS_REVISION_MISMATCH},
      {"lowest 156001", true, kDescriptorMagic, 200000, 156001, false, 0, STATUS_REVISION_MISMATCH},
      {"no plug-in manager", true, kDescriptorMagic, 200000, 100000, true, 0, STATUS_ILL_FORMED_SERVICE_ENTRY},
      {"manager refuses", true, kDescriptorMagic, 156000, 156000, false, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart({});
    kernel().SetMisuseHandler([](const ntemu::Misuse& m) { ADD_FAILURE() << m.message; });
    m_platform.magic = c.magic;
    m_platform.highestVersion = c.highest;
    m_platform.lowestVersion = c.lowest;
    m_platform.nullManager = c.nullManager;
    m_platform.managerStatus = c.managerStatus;
    m_platform.connectionReleases = 0;
    if (c.quarnel) m_platform.InstallQuarnel(kernel());
    EXPECT_EQ(m_driver->Load(), c.expected);
    EXPECT_EQ(DriverEntryValue(), static_cast<ULONG>(c.expected));
    EXPECT_TRUE(kernel().SymbolicLinks().empty());
    EXPECT_EQ(kernel().OutstandingBlocks(), 0u);
    EXPECT_EQ(m_platform.plugin(), nullptr);
    if (c.managerStatus != 0) {
      EXPECT_EQ(m_platform.connectionReleases.load(), 1);
    }
  }
}

TEST_F(KvgScan, StartStatusIsNotWrittenThroughACutPath) {
  // Cut to 149 characters this path would name another, existing key.
  std::u16string cut = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
  cut += std::u16string(149 - cut.size(), u'k');
  ASSERT_EQ(driverrunner::CreateKeyPath(cut), STATUS_SUCCESS);
  std::u16string full = cut + u"extra";
  UNICODE_STRING path{static_cast<USHORT>(full.size() * 2), static_cast<USHORT>(full.size() * 2), full.data()};
  KvgScanWriteStartStatus(&path, STATUS_REVISION_MISMATCH);
  HANDLE key = ksupport::ServiceRegOpen(ksupport::AbsoluteRoot(), cut.c_str(), false);
  ASSERT_NE(key, nullptr);
  ULONG value = 0, type = 0, length = 0;
  EXPECT_FALSE(ksupport::ServiceRegQueryValue(key, u"DriverEntry", &type, &value, sizeof value, &length));
  ksupport::ServiceRegClose(key);
  // A path that fits is written.
  UNICODE_STRING fits{static_cast<USHORT>(cut.size() * 2), static_cast<USHORT>(cut.size() * 2), cut.data()};
  KvgScanWriteStartStatus(&fits, STATUS_REVISION_MISMATCH);
  key = ksupport::ServiceRegOpen(ksupport::AbsoluteRoot(), cut.c_str(), false);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(ksupport::ServiceRegQueryValue(key, u"DriverEntry", &type, &value, sizeof value, &length));
  EXPECT_EQ(value, static_cast<ULONG>(STATUS_REVISION_MISMATCH));
  ksupport::ServiceRegClose(key);
}

TEST_F(KvgScan, ScannerOfAnotherVersionIsHandedBack) {
  m_platform.scannerVersion = 1;
  m_platform.InstallQuarnel(kernel());
  ASSERT_EQ(m_driver->Load(), STATUS_SUCCESS);
  m_platform.AnnounceFactory();
  m_platform.AnnounceScanner();
  EXPECT_EQ(m_platform.letGos.load(), 1);
  EXPECT_FALSE(m_platform.ScanHandlerRegistered());
}

TEST_F(KvgScan, ProvidersComeAndGo) {
  StartRegistered();
  m_platform.RemoveFactory();
  EXPECT_EQ(m_platform.unregistrations.load(), 1);
  EXPECT_EQ(m_platform.registrationReleases.load(), 1);
  EXPECT_FALSE(m_platform.ScanHandlerRegistered());
  // The factory offered again: a new registration, and scanning is back.
  m_platform.AnnounceFactory();
  EXPECT_EQ(m_platform.registrationsCreated.load(), 2);
  EXPECT_TRUE(m_platform.ScanHandlerRegistered());
  m_platform.scannerAnswer = 1;
  ScanRequestDouble request({0x2b, 0x1a, 0, 0, 0, 0, 0, 0}, false);
  EXPECT_EQ(m_platform.Scan(request), kVerdictBlock);
  // An announcement with a flag, or of a provider already held, is ignored.
  int connects = m_platform.connects.load();
  m_platform.AnnounceScanner();
  EXPECT_EQ(m_platform.connects.load(), connects);
}

// A part of the platform that still holds the plug-in when the unload's wait
// (1000 steps of 50 ms, on the kernel's own clock) runs out keeps the driver
// loaded: its late release still finds the plug-in's code, and only then
// may the driver go.
TEST_F(KvgScan, AReferenceHeldPastTheUnloadWaitKeepsTheDriverUntilItsRelease) {
  StartRegistered();
  m_platform.HoldReference();
  const LONGLONG before = kernel().VirtualTime();
  m_platform.UnloadPlugin();
  EXPECT_GE(kernel().VirtualTime() - before, 50LL * 10000000);  // the whole wait passed
  EXPECT_FALSE(m_driver->Unload());
  EXPECT_EQ(kernel().SymbolicLinks().size(), 1u);  // the driver has not been cleaned up
  EXPECT_EQ(m_platform.DropHeldReference(), 0);
  EXPECT_TRUE(m_driver->Unload());
  EXPECT_TRUE(kernel().SymbolicLinks().empty());
  EXPECT_EQ(kernel().OutstandingBlocks(), 0u);
}

TEST_F(KvgScan, VersionRecordIsCutToTheBuffer) {
  StartRegistered();
  struct Case {
    ULONG size;
    NTSTATUS status;
    ULONG written;
    std::u16string text;
  };
  const Case cases[] = {
      {40, STATUS_SUCCESS, 40, u"GRAN"},
      {32, STATUS_SUCCESS, 32, u""},
      {31, STATUS_INVALID_PARAMETER, 0, u""},
      {100, STATUS_SUCCESS, 68, u"GRANITE.15.6.0.560"},
  };
  for (const Case& c : cases) {
    std::vector<UCHAR> buffer(c.size, 0xEE);
    ULONG written = 0;
    EXPECT_EQ(m_platform.QueryInformation(0, buffer.data(), c.size, &written), c.status) << c.size;
    if (c.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(written, c.written);
    ULONG header[2];
    std::memcpy(header, buffer.data(), 8);
    EXPECT_EQ(header[0], 4u);
    EXPECT_EQ(header[1], 4u);
    std::u16string text;
    for (ULONG at = 30; at + 1 < c.size; at += 2) {
      WCHAR unit;
      std::memcpy(&unit, buffer.data() + at, 2);
      if (unit == 0) break;
      text += unit;
    }
    EXPECT_EQ(text, c.text);
  }
  ULONG written = 0;
  UCHAR buffer[64];
  EXPECT_EQ(m_platform.QueryInformation(1, buffer, sizeof buffer, &written), STATUS_NOT_IMPLEMENTED);
}

TEST_F(KvgScan, ScansFromManyThreadsShareTheLock) {
  StartRegistered();
  m_platform.scannerAnswer = 1;
  std::vector<std::thread> threads;
  std::atomic<int> blocked{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        ScanRequestDouble request({static_cast<UCHAR>(t), static_cast<UCHAR>(i), 0, 0, 0, 0, 0, 0}, false);
        if (m_platform.Scan(request) == kVerdictBlock) ++blocked;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    m_platform.RemoveScanner();
    m_platform.AnnounceScanner();
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(blocked.load(), 0);
}

}  // namespace
}  // namespace kvgscan
