#include "drivers/runner/script_runner.h"

#include <cstdio>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/kvgscan/kvgscan_driver.h"
#include "drivers/kvgscan/testing/platform_doubles.h"
#include "drivers/ntemu/emulated_kernel.h"
#include "drivers/ntemu/ndis_world.h"
#include "drivers/runner/device_bench.h"
#include "drivers/runner/driver_loader.h"
#include "drivers/runner/netwedge_bench.h"
#include "drivers/runner/script_words.h"

namespace driverrunner {
namespace {

class Session {
 public:
  explicit Session(std::ostream& out) : m_out(out) {}
  ~Session() { Finish(); }

  // False on a script error (the message is written).
  bool Run(const std::vector<std::string>& words);
  void Finish();
  bool misused() const { return m_misused; }

 private:
  bool Error(const std::string& message) {
    m_out << "error: " << message << "\n";
    return false;
  }
  bool NeedLoaded(const std::string& command) {
    if (m_kernel && m_driver) return true;
    return Error(command + " before load");
  }
  void Unload();
  void CheckBalance();

  std::ostream& m_out;
  ntemu::KernelConfig m_config;
  bool m_quarnel = true;
  kvgscan::testing::PlatformDouble m_platform;
  std::unique_ptr<ntemu::EmulatedKernel> m_kernel;
  // The emulated NDIS of the loaded kernel, and what the packet driver
  // meets in it.
  std::unique_ptr<ntemu::NdisWorld> m_ndis;
  std::unique_ptr<NetwedgeBench> m_bench;
  std::unique_ptr<DeviceBench> m_devices;
  std::unique_ptr<LoadedDriver> m_driver;
  bool m_misused = false;
  bool m_checked = false;
};

bool Session::Run(const std::vector<std::string>& w) {
  const std::string& command = w[0];
  unsigned long long a = 0, b = 0;
  if (command == "os" && w.size() >= 3 && ParseNumber(w[1], a) && ParseNumber(w[2], b)) {
    if (m_kernel) return Error("os after load");
    m_config.majorVersion = static_cast<ULONG>(a);
    m_config.minorVersion = static_cast<ULONG>(b);
    std::string pack;
    for (std::size_t i = 3; i < w.size(); ++i) pack += (i > 3 ? " " : "") + w[i];
    m_config.servicePack = Widen(pack);
    return true;
  }
  if (command == "processors" && w.size() >= 2 && ParseNumber(w[1], a)) {
    if (m_kernel) return Error("processors after load");
    m_config.processorCount = static_cast<ULONG>(a);
    if (w.size() >= 3 && ParseNumber(w[2], b)) m_config.nodeCount = static_cast<ULONG>(b);
    return true;
  }
  if (command == "quarnel" && w.size() == 2 && (w[1] == "absent" || w[1] == "present")) {
    m_quarnel = w[1] == "present";
    return true;
  }
  if (command == "quarnel" && w.size() == 3 && w[1] == "magic" && w[2].size() == 4) {
    std::memcpy(&m_platform.magic, w[2].data(), 4);
    return true;
  }
  if (command == "quarnel" && w.size() == 4 && w[1] == "versions" && ParseNumber(w[2], a) && ParseNumber(w[3], b)) {
    m_platform.highestVersion = static_cast<ULONG>(a);
    m_platform.lowestVersion = static_cast<ULONG>(b);
    return true;
  }
  if (command == "manager" && w.size() == 3 && w[1] == "status" && ParseNumber(w[2], a)) {
    m_platform.managerStatus = static_cast<NTSTATUS>(static_cast<ULONG>(a));
    return true;
  }
  if (command == "scanner" && w.size() == 3 && ParseNumber(w[2], a) && (w[1] == "version" || w[1] == "answer")) {
    if (w[1] == "version") m_platform.scannerVersion = static_cast<ULONG>(a);
    else m_platform.scannerAnswer = static_cast<LONG>(a);
    return true;
  }
  if (command == "load" && w.size() == 2) {
    if (m_kernel) return Error("one load a script");
    const DriverImage* image = FindDriverImage(Widen(w[1]));
    if (image == nullptr) return Error("no driver named " + w[1]);
    m_kernel = std::make_unique<ntemu::EmulatedKernel>(m_config);
    m_kernel->SetMisuseHandler([this](const ntemu::Misuse& misuse) {
      m_misused = true;
      m_out << "kernel misuse (" << ntemu::MisuseKindName(misuse.kind) << "): " << misuse.message << "\n";
    });
    if (m_quarnel) m_platform.InstallQuarnel(*m_kernel);
    m_ndis = std::make_unique<ntemu::NdisWorld>();
    m_bench = std::make_unique<NetwedgeBench>(*m_ndis, m_out);
    m_devices = std::make_unique<DeviceBench>(m_out);
    m_driver = std::make_unique<LoadedDriver>(*image);
    m_out << "load " << w[1] << ": " << StatusText(m_driver->Load()) << "\n";
    if (m_driver->driver().DriverStart != nullptr) m_devices->Name(m_driver->driver().DriverStart, w[1]);
    return true;
  }
  if ((command == "announce" || command == "remove") && w.size() == 2 && (w[1] == "scanner" || w[1] == "factory")) {
    if (!NeedLoaded(command)) return false;
    bool scanner = w[1] == "scanner";
    if (command == "announce") scanner ? m_platform.AnnounceScanner() : m_platform.AnnounceFactory();
    else scanner ? m_platform.RemoveScanner() : m_platform.RemoveFactory();
    m_out << command << " " << w[1] << ": scan handler "
          << (m_platform.ScanHandlerRegistered() ? "registered" : "not registered") << "\n";
    return true;
  }
  if (command == "scan" && w.size() >= 2) {
    if (!NeedLoaded(command)) return false;
    std::vector<UCHAR> data;
    if (!ParseHexBytes(w[1], data)) return Error("scan data must be pairs of hex digits, or -");
    bool known = false, decide = false;
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (w[i] == "known") known = true;
      else if (w[i] == "decide") decide = true;
      else return Error("scan takes known and decide, not " + w[i]);
    }
    if (!m_platform.ScanHandlerRegistered()) {
      m_out << "scan " << w[1] << ": no scan handler registered\n";
      return true;
    }
    kvgscan::testing::ScanRequestDouble request(data, known, decide);
    ULONG verdict = m_platform.Scan(request);
    m_out << "scan " << w[1] << ": verdict " << verdict;
    for (const auto& name : request.LookedUp()) m_out << " (looked up " << Narrow(name) << ")";
    m_out << "\n";
    return true;
  }
  if (command == "query-version" && w.size() == 2 && ParseNumber(w[1], a) && a <= 4096) {
    if (!NeedLoaded(command)) return false;
    std::vector<UCHAR> buffer(a, 0);
    ULONG written = 0;
    NTSTATUS status = m_platform.QueryInformation(0, buffer.data(), static_cast<ULONG>(a), &written);
    m_out << "query-version " << a << ": " << StatusText(status);
    if (status == STATUS_SUCCESS) {
      std::u16string text;
      for (std::size_t at = 30; at + 1 < buffer.size(); at += 2) {
        char16_t unit = static_cast<char16_t>(buffer[at] | (buffer[at + 1] << 8));
        if (unit == 0) break;
        text += unit;
      }
      m_out << ", " << written << " bytes, \"" << Narrow(text) << "\"";
    }
    m_out << "\n";
    return true;
  }
  if (command == "registry" && w.size() == 2) {
    if (!NeedLoaded(command)) return false;
    std::u16string path = m_driver->registryPath();
    UNICODE_STRING keyName{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    std::u16string valueText = Widen(w[1]);
    UNICODE_STRING valueName{static_cast<USHORT>(valueText.size() * 2), static_cast<USHORT>(valueText.size() * 2),
                             valueText.data()};
    alignas(8) UCHAR buffer[64] = {};
    ULONG needed = 0;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (NT_SUCCESS(status)) {
      status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof buffer, &needed);
      ZwClose(key);
    }
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    if (!NT_SUCCESS(status)) {
      m_out << "registry " << w[1] << ": absent\n";
    } else if (info->Type == REG_DWORD && info->DataLength == 4) {
      ULONG value = 0;
      std::memcpy(&value, info->Data, 4);
      m_out << "registry " << w[1] << ": REG_DWORD " << Hex(value) << "\n";
    } else {
      m_out << "registry " << w[1] << ": type " << info->Type << ", " << info->DataLength << " bytes\n";
    }
    return true;
  }
  if (command == "unload" && w.size() == 1) {
    if (!NeedLoaded(command)) return false;
    Unload();
    return true;
  }
  if (NetwedgeBench::Knows(command)) return NeedLoaded(command) && m_bench->Run(w);
  if (DeviceBench::Knows(command)) return NeedLoaded(command) && m_devices->Run(w);
  return Error("cannot read: " + Joined(w));
}

void Session::Unload() {
  // The other drivers' devices go first: one may lie on the driver's own.
  m_devices->Clear();
  if (m_platform.plugin() != nullptr) {
    m_platform.UnloadPlugin();
    m_out << "unload: the platform released the plug-in\n";
  }
  if (m_driver->loaded() || m_driver->driver().DriverUnload != nullptr) {
    // As the system does before a packet driver goes: its bindings go first.
    m_bench->UnbindAll();
    m_out << (m_driver->Unload() ? "unload: driver unloaded\n" : "unload: the driver has no unload routine\n");
    m_bench->ReportClients();
  }
  CheckBalance();
}

void Session::CheckBalance() {
  m_checked = true;
  const bool ndisClean = m_ndis->CheckBalanced();
  const std::size_t blocks = m_kernel->OutstandingBlocks();
  const bool kernelClean = m_kernel->CheckBalanced();
  if (kernelClean && ndisClean) {
    m_out << "balance: no pool block, handle or link left\n";
  } else if (!kernelClean) {
    m_out << "balance: " << blocks << " pool block(s) left\n";
  } else {
    m_out << "balance: NDIS objects left\n";
  }
}

void Session::Finish() {
  if (!m_kernel) return;
  if (m_platform.plugin() != nullptr || m_driver->driver().DriverUnload != nullptr) {
    Unload();
  } else if (!m_checked) {
    m_devices->Clear();
    CheckBalance();
  }
  m_bench.reset();
  m_devices.reset();
  m_ndis.reset();
  m_driver.reset();
  m_kernel.reset();
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

int RunScript(std::istream& script, std::ostream& out) {
  Session session(out);
  int lineNumber = 0;
  for (std::string line; std::getline(script, line);) {
    ++lineNumber;
    std::vector<std::string> words = Words(line);
    if (words.empty() || words[0][0] == '#') continue;
    if (!session.Run(words)) {
      out << "error: at line " << lineNumber << "\n";
      return 2;
    }
  }
  session.Finish();
  return session.misused() ? 1 : 0;
}

}  // namespace driverrunner
