#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/blocking_check.h"
#include "platform/thread/thread_left_running.h"
#include "tests/testkit/test_root.h"

namespace testkit {
namespace {
std::filesystem::path g_root;
std::atomic<unsigned> g_counter{0};

// An object destroyed while its thread still runs fails the test that
// destroyed it; outside any test the program stops at once.
void FailOnThreadLeftRunning(const char* className, DWORD threadId) {
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    ADD_FAILURE() << className << " destroyed while its thread " << threadId << " still runs";
    return;
  }
  std::fprintf(stderr, "%s destroyed while its thread %u still runs\n", className, static_cast<unsigned>(threadId));
  std::abort();
}
}  // namespace

const std::filesystem::path& TestRoot() { return g_root; }

std::filesystem::path MakeTempDir(const std::string& hint) {
  auto dir = g_root / "scratch" / (hint + "-" + std::to_string(g_counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace testkit

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  platform::SetThreadLeftRunningHandler(testkit::FailOnThreadLeftRunning);
  // A call that can wait for another process, made on an event loop's
  // thread, stops the program at once.
  platform::SetBlockingCheck(true);
  // A root given from outside (a test that starts a child of itself) is kept.
  const char* given = std::getenv("KINSHIELD_ROOT");
  bool own = false;
  if (given == nullptr || *given == '\0') {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kstest-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      perror("mkdtemp");
      return 2;
    }
    setenv("KINSHIELD_ROOT", tmpl.c_str(), 1);
    testkit::g_root = tmpl;
    own = true;
  } else {
    testkit::g_root = given;
  }
  int rc = RUN_ALL_TESTS();
  if (own && std::getenv("KS_KEEP_TEST_ROOT") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(testkit::g_root, ec);
  }
  return rc;
}
