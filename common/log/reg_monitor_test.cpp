#include "common/log/reg_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry/reg_key.h"

namespace common::log {
namespace {

constexpr DWORD kMonitorPatienceMs = 10000;

// A fresh key per test under HKLM "Software\KsMonitorTest".
class RegMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_path = L"Software\\KsMonitorTest\\";
    for (const char* c = info->name(); *c != '\0'; ++c) m_path += static_cast<wchar_t>(*c);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_path.c_str());
    ASSERT_EQ(m_key.Create(HKEY_LOCAL_MACHINE, m_path), ERROR_SUCCESS);
  }
  void TearDown() override {
    m_key.Close();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_path.c_str());
  }
  RegKeyDescription Description(BYTE subtree = 1) const {
    RegKeyDescription d;
    d.hive = HKEY_LOCAL_MACHINE;
    d.subKey = m_path;
    d.watchSubtree = subtree;
    d.extraAccess = KEY_WOW64_32KEY;
    return d;
  }

  std::wstring m_path;
  platform::registry::RegKey m_key;
};

// Counts the calls and keeps what they were given.
class Recorder : public IRegMonCallback {
 public:
  void OnRegistryChange(RegKeyDescription key) override {
    {
      std::lock_guard lock(m_mutex);
      m_seen.push_back(key);
    }
    if (onCall) onCall(calls());
    m_called.Set();
  }
  // Waits until at least `n` calls were made; false after kMonitorPatienceMs without a call.
  bool WaitForCalls(std::size_t n) {
    while (calls() < n) {
      if (m_called.Wait(kMonitorPatienceMs) != WAIT_OBJECT_0) return calls() >= n;
    }
    return true;
  }
  std::size_t calls() const {
    std::lock_guard lock(m_mutex);
    return m_seen.size();
  }
  RegKeyDescription last() const {
    std::lock_guard lock(m_mutex);
    return m_seen.back();
  }

  std::function<void(std::size_t)> onCall;

 private:
  mutable std::mutex m_mutex;
  std::vector<RegKeyDescription> m_seen;
  platform::Event m_called{platform::Event::Kind::Auto};
};

TEST_F(RegMonitorTest, StartRefusesWhatItCannotWatch) {
  Recorder recorder;
  RegMonitor monitor;
  EXPECT_FALSE(monitor.Start(Description(), nullptr)) << "no callback";
  RegKeyDescription missing = Description();
  missing.subKey += L"\\Absent";
  EXPECT_FALSE(monitor.Start(missing, &recorder)) << "missing key";
  EXPECT_FALSE(monitor.IsRunning());

  monitor.Stop();  // idle: nothing to do
  ASSERT_TRUE(monitor.Start(Description(), &recorder));
  EXPECT_TRUE(monitor.IsRunning());
  EXPECT_FALSE(monitor.Start(Description(), &recorder)) << "already running";
  monitor.Stop();
  EXPECT_FALSE(monitor.IsRunning());

  // Stopped monitors start again and still report changes.
  ASSERT_TRUE(monitor.Start(Description(), &recorder));
  ASSERT_EQ(m_key.SetDword(L"V", 1), ERROR_SUCCESS);
  EXPECT_TRUE(recorder.WaitForCalls(1));
  monitor.Stop();
}

TEST_F(RegMonitorTest, ReportsEachKindOfChangeWithItsDescription) {
  struct Step {
    const char* what;
    std::function<LSTATUS(platform::registry::RegKey&)> change;
  };
  const Step steps[] = {
      {"value set", [](auto& key) { return key.SetDword(L"LogLevel", 15); }},
      {"value changed", [](auto& key) { return key.SetDword(L"LogLevel", 1); }},
      {"value deleted", [](auto& key) { return key.DeleteValue(L"LogLevel"); }},
      {"sub-key made",
       [](auto& key) {
         platform::registry::RegKey sub;
         return sub.Create(key.get(), L"Logging");
       }},
      {"value below", [](auto& key) {
         platform::registry::RegKey sub;
         LSTATUS st = sub.Create(key.get(), L"Logging\\ksd");
         return st != ERROR_SUCCESS ? st : sub.SetDword(L"Console", 1);
       }},
      {"sub-key deleted", [](auto& key) { return key.DeleteTree(L"Logging"); }},
  };
  Recorder recorder;
  RegMonitor monitor;
  ASSERT_TRUE(monitor.Start(Description(), &recorder));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::size_t before = recorder.calls();
    ASSERT_EQ(step.change(m_key), ERROR_SUCCESS);
    ASSERT_TRUE(recorder.WaitForCalls(before + 1));
    RegKeyDescription got = recorder.last();
    EXPECT_EQ(got.hive, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(got.subKey, m_path);
    EXPECT_EQ(got.watchSubtree, 1);
    EXPECT_EQ(got.extraAccess, static_cast<DWORD>(KEY_WOW64_32KEY));
  }
  monitor.Stop();
}

// A notification reports one change; the monitor must ask for the next one
// before its callback reads, or a change made while the callback runs would
// leave the settings stale until some unrelated later change.
TEST_F(RegMonitorTest, ChangeMadeDuringTheCallbackIsNotMissed) {
  Recorder recorder;
  platform::registry::RegKey writer;
  ASSERT_EQ(writer.Open(HKEY_LOCAL_MACHINE, m_path, KEY_ALL_ACCESS), ERROR_SUCCESS);
  recorder.onCall = [&](std::size_t call) {
    if (call == 1) {
      EXPECT_EQ(writer.SetDword(L"Second", 2), ERROR_SUCCESS);
    }
  };
  RegMonitor monitor;
  ASSERT_TRUE(monitor.Start(Description(), &recorder));
  ASSERT_EQ(m_key.SetDword(L"First", 1), ERROR_SUCCESS);
  EXPECT_TRUE(recorder.WaitForCalls(2));
  monitor.Stop();
}

TEST_F(RegMonitorTest, DeletingTheWatchedKeyReportsOnceAndEndsTheWatch) {
  Recorder recorder;
  RegMonitor monitor;
  ASSERT_TRUE(monitor.Start(Description(0), &recorder));
  m_key.Close();
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_path.c_str()), ERROR_SUCCESS);
  EXPECT_TRUE(recorder.WaitForCalls(1));
  // The thread has ended on its own; Stop still reaps it and a new watch can
  // start once the key is back.
  monitor.Stop();
  EXPECT_FALSE(monitor.IsRunning());
  ASSERT_EQ(m_key.Create(HKEY_LOCAL_MACHINE, m_path), ERROR_SUCCESS);
  EXPECT_TRUE(monitor.Start(Description(0), &recorder));
}

TEST_F(RegMonitorTest, DestroyingARunningMonitorStopsIt) {
  Recorder recorder;
  {
    RegMonitor monitor;
    ASSERT_TRUE(monitor.Start(Description(), &recorder));
  }
  // Nothing may call the recorder now; a change must not reach freed memory.
  ASSERT_EQ(m_key.SetDword(L"V", 1), ERROR_SUCCESS);
  RegMonitor probe;
  Recorder second;
  ASSERT_TRUE(probe.Start(Description(), &second));
  ASSERT_EQ(m_key.SetDword(L"V", 2), ERROR_SUCCESS);
  EXPECT_TRUE(second.WaitForCalls(1));
  probe.Stop();
  EXPECT_EQ(recorder.calls(), 0u);
}

}  // namespace
}  // namespace common::log
