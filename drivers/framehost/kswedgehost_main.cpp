// kswedgehost: runs netwedge in the emulated kernel over real interfaces
// until its standard input closes: the card is a packet socket on a device
// (in the given network namespace), the protocol stack a TAP device it
// creates. With --drop-icmp a client that drops IPv4 ICMP is attached.
// Prints "ready <tap>" once frames can pass. The emulated machine's registry
// lives under KINSHIELD_ROOT, which must be set.
//
//   kswedgehost --wire vethA [--wire-netns /proc/PID/ns/net] --tap wedge0 [--drop-icmp]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "drivers/framehost/real_frame_bridge.h"
#include "drivers/netwedge/testing/test_client.h"
#include "drivers/ntemu/emulated_kernel.h"
#include "drivers/runner/driver_loader.h"

int main(int argc, char** argv) {
  framehost::BridgeOptions options;
  bool dropIcmp = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--drop-icmp") {
      dropIcmp = true;
    } else if (i + 1 < argc && arg == "--wire") {
      options.wireDevice = argv[++i];
    } else if (i + 1 < argc && arg == "--wire-netns") {
      options.wireNamespace = argv[++i];
    } else if (i + 1 < argc && arg == "--tap") {
      options.tapName = argv[++i];
    } else {
      std::fprintf(stderr, "kswedgehost: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  const char* root = std::getenv("KINSHIELD_ROOT");
  if (options.wireDevice.empty() || options.tapName.empty() || root == nullptr || *root == '\0') {
    std::fprintf(stderr, "usage: KINSHIELD_ROOT=... kswedgehost --wire DEV [--wire-netns PATH] --tap NAME [--drop-icmp]\n");
    return 2;
  }
  int result = 0;
  {
    ntemu::EmulatedKernel kernel;
    ntemu::NdisWorld world;
    driverrunner::LoadedDriver driver(*driverrunner::FindDriverImage(u"netwedge"));
    if (driver.Load() != STATUS_SUCCESS) {
      std::fprintf(stderr, "kswedgehost: netwedge did not start\n");
      return 1;
    }
    auto client = std::make_unique<netwedge::testing::TestClient>(
        dropIcmp ? netwedge::testing::TestClient::Decide(&netwedge::testing::TestClient::DropIcmp)
                 : netwedge::testing::TestClient::Decide());
    framehost::RealFrameBridge bridge(world);
    std::string error;
    if (!bridge.Start(options, &error)) {
      std::fprintf(stderr, "kswedgehost: %s\n", error.c_str());
      result = 1;
    } else if (dropIcmp && client->Attach(world) != STATUS_SUCCESS) {
      std::fprintf(stderr, "kswedgehost: the client did not attach\n");
      result = 1;
    } else {
      std::printf("ready %s\n", options.tapName.c_str());
      std::fflush(stdout);
      std::string line;
      while (std::getline(std::cin, line)) {
      }
    }
    bridge.Stop();
    driver.Unload();
    std::fprintf(stderr, "kswedgehost: %llu frames down, %llu up\n",
                 static_cast<unsigned long long>(bridge.framesDown()), static_cast<unsigned long long>(bridge.framesUp()));
  }
  return result;
}
