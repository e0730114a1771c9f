#include "client/shell/ui_services_proxy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "platform/resources/resource_module.h"
#include "tests/testkit/test_root.h"

namespace client::shell {
namespace {

// The time-left text is built from strings 743 to 748: a bundle whose
// strings name themselves shows which string made each part, and the
// installed bundle the words the member reads.
class FormatHoursMinutesTest : public ::testing::Test {
 protected:
  void SetUp() override { m_before = platform::resources::CurrentModule(); }
  void TearDown() override { platform::resources::SetCurrentModule(m_before); }

  // A module whose string n reads "[n]" or "[n:%u]"; `without` is left out.
  static std::shared_ptr<const platform::resources::ResourceModule> MarkedModule(int without = 0) {
    const std::filesystem::path folder = testkit::MakeTempDir("marked") / "ksdloc_marked";
    std::filesystem::create_directories(folder / "string");
    for (int id = 743; id <= 748; ++id) {
      if (id == without) continue;
      const bool counted = id <= 746;
      std::ofstream(folder / "string" / (std::to_string(id) + ".txt"))
          << "[" << id << (counted ? ":%u" : "") << "]";
    }
    return std::make_shared<const platform::resources::ResourceModule>("ksdloc_marked", folder);
  }
  static std::shared_ptr<const platform::resources::ResourceModule> InstalledModule() {
    platform::resources::SetModuleSearchFolder(KS_RESOURCE_MODULES_DIR);
    return platform::resources::ResourceModule::Load("ksdloc_en-US");
  }

  std::shared_ptr<const platform::resources::ResourceModule> m_before;
};

TEST_F(FormatHoursMinutesTest, EachPartComesFromItsString) {
  const struct {
    std::uint32_t seconds;
    const wchar_t* marked;
    const wchar_t* english;
  } cases[] = {
      {0, L"[748]", L"less than a minute"},
      {59, L"[748]", L"less than a minute"},
      {60, L"[745:1]", L"1 minute"},
      {119, L"[745:1]", L"1 minute"},
      {120, L"[746:2]", L"2 minutes"},
      {3599, L"[746:59]", L"59 minutes"},
      {3600, L"[743:1]", L"1 hour"},
      {3659, L"[743:1]", L"1 hour"},
      {3660, L"[743:1][747][745:1]", L"1 hour and 1 minute"},
      {3720, L"[743:1][747][746:2]", L"1 hour and 2 minutes"},
      {7200, L"[744:2]", L"2 hours"},
      {7260, L"[744:2][747][745:1]", L"2 hours and 1 minute"},
      {7380, L"[744:2][747][746:3]", L"2 hours and 3 minutes"},
      {4294967295u, L"[744:1193046][747][746:28]", L"1193046 hours and 28 minutes"},
  };
  const auto marked = MarkedModule();
  const auto installed = InstalledModule();
  ASSERT_NE(installed, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    platform::resources::SetCurrentModule(marked);
    EXPECT_EQ(FormatHoursMinutes(c.seconds), c.marked);
    platform::resources::SetCurrentModule(installed);
    EXPECT_EQ(FormatHoursMinutes(c.seconds), c.english);
  }
}

// A string the bundle lacks is an empty part, never an error.
TEST_F(FormatHoursMinutesTest, AMissingStringIsAnEmptyPart) {
  platform::resources::SetCurrentModule(MarkedModule(748));
  EXPECT_EQ(FormatHoursMinutes(30), L"");
  platform::resources::SetCurrentModule(MarkedModule(747));
  EXPECT_EQ(FormatHoursMinutes(3660), L"[743:1][745:1]");
}

}  // namespace
}  // namespace client::shell
