// The create path of the library's entry point and the core debug log lines
// it writes.
#include "core/clientlib/parental_ctrl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/service/debuglog/core_debug_log.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/winreg.h"

namespace core::clientlib {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

void SetLogLevel(DWORD level) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, service::kCoreLoggingKey, service::kCoreLogLevelValue, REG_DWORD,
                            &level, sizeof(level)),
            ERROR_SUCCESS);
}

TEST(CreatePath, BuildsANewObjectEachTimeAndLogsOnlyWhileLoggingIsOn) {
  const fs::path log = service::CoreDebugLogPath(platform::folders::CurrentUid());
  fs::create_directories(log.parent_path());
  const std::string line = "-- Status: BKWCoreRegisterParentalCtrlClientCreate returns true";
  const std::size_t before = CountOf(ReadFile(log), line);

  SetLogLevel(0);
  void* first = nullptr;
  ASSERT_EQ(GetLibraryInterface(NrvBKWCore::kCreateName, &first), NrvBKWCore::kResultOk);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CountOf(ReadFile(log), line), before);

  SetLogLevel(1);
  void* second = nullptr;
  ASSERT_EQ(GetLibraryInterface(NrvBKWCore::kCreateName, &second), NrvBKWCore::kResultOk);
  EXPECT_NE(second, first);
  EXPECT_EQ(static_cast<NrvBKWCore::IParentalCtrl*>(LastParentalCtrl()),
            static_cast<NrvBKWCore::IParentalCtrl*>(second));
  EXPECT_EQ(CountOf(ReadFile(log), line), before + 1) << ReadFile(log);
  SetLogLevel(0);

  // Names that build nothing leave the out variable alone.
  void* untouched = &first;
  for (const char* name : {NrvBKWCore::kDestroyName, "BKWCoreRegisterParentalCtrlClientCreate ", ""}) {
    void* out = untouched;
    EXPECT_EQ(GetLibraryInterface(name, &out), NrvBKWCore::kResultOk) << name;
    EXPECT_EQ(out, untouched) << name;
  }
  EXPECT_EQ(static_cast<NrvBKWCore::IParentalCtrl*>(LastParentalCtrl()),
            static_cast<NrvBKWCore::IParentalCtrl*>(second));
}

}  // namespace
}  // namespace core::clientlib
