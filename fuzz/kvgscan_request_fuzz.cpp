// Feeds access requests to the scan plug-in's request handler in the
// emulated kernel: the first byte picks the situation (scanner connected,
// its answer, the property store's answer, the decider's), the rest is the
// request's data. Every verdict is 0 or 16, the data parse agrees, and no
// pool block is left behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "drivers/ksupport/library_globals.h"
#include "drivers/kvgscan/kvgscan_plugin.h"
#include "drivers/kvgscan/scan_request_data.h"
#include "drivers/kvgscan/testing/platform_doubles.h"
#include "drivers/ntemu/emulated_kernel.h"

namespace {

LONG g_scannerAnswer = 0;
LONG Scan(void*, void*, ULONG, ULONG) { return g_scannerAnswer; }

struct World {
  ntemu::EmulatedKernel kernel;
  kvgscan::ScannerService scanner{kvgscan::kScannerServiceVersion, 0, nullptr, &Scan};
  kvgscan::KvgScanPlugin* plugin = nullptr;
  std::size_t baseline = 0;  // the plug-in's own block
  World() {
    ksupport::ImageLoaded();
    plugin = kvgscan::CreatePlugin(nullptr);
    if (plugin == nullptr) std::abort();
    baseline = kernel.OutstandingBlocks();
  }
};

void Fail(const char* what) {
  std::fprintf(stderr, "kvgscan_request_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World;
  if (size == 0) return 0;
  std::uint8_t mode = data[0];
  std::vector<UCHAR> requestData(data + 1, data + size);
  world->plugin->scanner = (mode & 1) != 0 ? &world->scanner : nullptr;
  g_scannerAnswer = (mode & 2) != 0 ? 1 : ((mode & 0x10) != 0 ? 2 : 0);
  kvgscan::testing::ScanRequestDouble request(requestData, (mode & 4) != 0, (mode & 8) != 0);
  ULONG verdict = 0xFFFFFFFF;
  ULONG flag = 0xFFFFFFFF;
  kvgscan::KvgScanRequest(kvgscan::ScanInterface(world->plugin), request.Interface(), &verdict, &flag);
  if (verdict != 0 && verdict != kvgscan::kVerdictBlock) Fail("verdict out of range");
  if (flag != 0) Fail("flag not cleared");
  kvgscan::ScanRequestData parsed{};
  bool ok = kvgscan::ParseScanRequestData(requestData.empty() ? nullptr : requestData.data(),
                                          static_cast<ULONG>(requestData.size()), parsed);
  if (ok != (requestData.size() >= 8)) Fail("parse disagrees with the size");
  if ((mode & 1) != 0 && !ok && verdict != 0) Fail("short data blocked");
  if ((mode & 1) != 0 && ok && parsed.flagged && verdict != kvgscan::kVerdictBlock) Fail("flag byte not honoured");
  if (world->kernel.OutstandingBlocks() != world->baseline) Fail("pool block left behind");
  return 0;
}
