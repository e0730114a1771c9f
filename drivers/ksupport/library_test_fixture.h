// Runs each test of the library as a freshly loaded driver image in a fresh
// emulated kernel; the exit routines run at the end, as at unload.
#pragma once

#include "drivers/ksupport/library_globals.h"
#include "drivers/ksupport/startup.h"
#include "drivers/ntemu/testing/kernel_test.h"

namespace ksupport {

class LibraryTest : public ntemu::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ImageLoaded();
  }
  void TearDown() override {
    RunExitRoutines();
    KernelTest::TearDown();
  }
  // A new kernel and image, as a load on another system.
  void Reload(const ntemu::KernelConfig& config) {
    RunExitRoutines();
    Restart(config);
    ImageLoaded();
  }
};

}  // namespace ksupport
