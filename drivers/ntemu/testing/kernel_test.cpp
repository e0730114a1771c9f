#include "drivers/ntemu/testing/kernel_test.h"

namespace ntemu::testing {

void KernelTest::SetUp() {
  m_kernel = std::make_unique<EmulatedKernel>(Config());
  Install();
}

void KernelTest::Install() {
  m_kernel->SetMisuseHandler([this](const Misuse& misuse) {
    std::lock_guard lock(m_mutex);
    if (!m_expecting) {
      ADD_FAILURE() << "kernel misuse (" << MisuseKindName(misuse.kind) << "): " << misuse.message;
      return;
    }
    m_misuses.push_back(misuse);
  });
}

void KernelTest::Finish() {
  if (!m_kernel) return;
  KeFlushQueuedDpcs();
  m_expecting = false;
  m_kernel->CheckBalanced();
  {
    std::lock_guard lock(m_mutex);
    for (const Misuse& misuse : m_misuses) {
      ADD_FAILURE() << "kernel misuse not checked by the test (" << MisuseKindName(misuse.kind)
                    << "): " << misuse.message;
    }
    m_misuses.clear();
  }
  m_kernel.reset();
}

void KernelTest::TearDown() { Finish(); }

void KernelTest::Restart(const KernelConfig& config) {
  Finish();
  m_kernel = std::make_unique<EmulatedKernel>(config);
  Install();
}

std::vector<Misuse> KernelTest::TakeMisuses() {
  std::lock_guard lock(m_mutex);
  std::vector<Misuse> taken;
  taken.swap(m_misuses);
  return taken;
}

::testing::AssertionResult OneMisuseOf(const std::vector<Misuse>& misuses, MisuseKind kind) {
  if (misuses.size() == 1 && misuses[0].kind == kind) return ::testing::AssertionSuccess();
  auto result = ::testing::AssertionFailure() << "expected one misuse \"" << MisuseKindName(kind) << "\", got";
  if (misuses.empty()) result << " none";
  for (const Misuse& misuse : misuses) result << " [" << MisuseKindName(misuse.kind) << ": " << misuse.message << "]";
  return result;
}

}  // namespace ntemu::testing
