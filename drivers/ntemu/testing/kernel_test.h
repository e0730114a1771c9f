// A test fixture that runs each test in a fresh emulated kernel. A misuse of
// the kernel fails the test that caused it, unless the test takes it with
// TakeMisuses(); at the end every DPC has run and the pool, the handles and
// the links must balance.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "drivers/ntemu/emulated_kernel.h"
#include "drivers/ntemu/ntkernel.h"

namespace ntemu::testing {

class KernelTest : public ::testing::Test {
 protected:
  // The configuration for the kernel of the next SetUp.
  virtual KernelConfig Config() const { return {}; }

  void SetUp() override;
  void TearDown() override;

  EmulatedKernel& kernel() { return *m_kernel; }
  // Makes a new kernel with `config` in place of the current one (checking
  // the old one's balance first).
  void Restart(const KernelConfig& config);
  // The misuses reported so far; they no longer fail the test.
  std::vector<Misuse> TakeMisuses();
  // Misuses are kept for TakeMisuses instead of failing the test at once.
  void ExpectMisuses() { m_expecting = true; }

 private:
  void Install();
  void Finish();

  std::unique_ptr<EmulatedKernel> m_kernel;
  std::mutex m_mutex;
  std::vector<Misuse> m_misuses;
  bool m_expecting = false;
};

// True when `misuses` hold exactly one misuse and it is of `kind`.
::testing::AssertionResult OneMisuseOf(const std::vector<Misuse>& misuses, MisuseKind kind);

}  // namespace ntemu::testing
