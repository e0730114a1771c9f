// A test fixture that runs each test in a fresh emulated kernel with an
// emulated NDIS in it. At the end the NDIS world must balance (no pool,
// descriptor, open or virtual miniport left), then the kernel's checks run.
#pragma once

#include <memory>

#include "drivers/ntemu/ndis_world.h"
#include "drivers/ntemu/testing/kernel_test.h"

namespace ntemu::testing {

class NdisTest : public KernelTest {
 protected:
  virtual NdisWorld::Config WorldConfig() const { return {}; }

  void SetUp() override {
    KernelTest::SetUp();
    m_world = std::make_unique<NdisWorld>(WorldConfig());
  }
  void TearDown() override {
    // Objects of the test body are gone by now; the fixture's own go first.
    BeforeBalance();
    m_world.reset();
    KernelTest::TearDown();
  }
  // Releases what the fixture holds before the world's balance is checked.
  virtual void BeforeBalance() {}

  NdisWorld& world() { return *m_world; }

 private:
  std::unique_ptr<NdisWorld> m_world;
};

}  // namespace ntemu::testing
