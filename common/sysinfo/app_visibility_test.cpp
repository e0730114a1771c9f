#include "common/sysinfo/app_visibility.h"

#include <gtest/gtest.h>

#include <memory>

namespace common::sysinfo {
namespace {

using platform::sysinfo::AppVisibilityService;
using platform::sysinfo::MonitorAppVisibility;

TEST(AppVisibility, LinuxDesktopHasNoStartScreen) {
  // What the request processor turns into "PX:N" for both questions.
  CAppVisibility visibility;
  EXPECT_FALSE(visibility.IsAvailable());
  EXPECT_FALSE(visibility.IsAppVisibleOnWindowMonitor(nullptr));
  EXPECT_FALSE(visibility.IsLauncherVisible());
  EXPECT_FALSE(visibility.Create());
}

// A desktop that does have the service, for the class's own rules.
class FakeService : public AppVisibilityService {
 public:
  struct State {
    bool answers = true;
    MonitorAppVisibility visibility = MonitorAppVisibility::Unknown;
    bool launcher = false;
    int created = 0;
    int destroyed = 0;
  };
  explicit FakeService(State& state) : m_state(state) { ++m_state.created; }
  ~FakeService() override { ++m_state.destroyed; }
  bool GetAppVisibilityOnMonitor(HWND, MonitorAppVisibility& visibility) override {
    if (!m_state.answers) return false;
    visibility = m_state.visibility;
    return true;
  }
  bool IsLauncherVisible(bool& visible) override {
    if (!m_state.answers) return false;
    visible = m_state.launcher;
    return true;
  }

 private:
  State& m_state;
};

class WithService : public ::testing::Test {
 protected:
  WithService() {
    platform::sysinfo::SetAppVisibilityFactoryForTesting([this] { return std::make_unique<FakeService>(state); });
  }
  ~WithService() override { platform::sysinfo::SetAppVisibilityFactoryForTesting(nullptr); }
  FakeService::State state;
};

TEST_F(WithService, SecondCreateKeepsTheService) {
  {
    CAppVisibility visibility;
    EXPECT_TRUE(visibility.IsAvailable());
    EXPECT_FALSE(visibility.Create());
    EXPECT_TRUE(visibility.IsAvailable());
    EXPECT_EQ(state.created, 1);
  }
  EXPECT_EQ(state.destroyed, 1);
}

TEST_F(WithService, OnlyAVisibleAppCounts) {
  struct Case {
    bool answers;
    MonitorAppVisibility visibility;
    bool expected;
  };
  const Case cases[] = {
      {true, MonitorAppVisibility::AppVisible, true},
      {true, MonitorAppVisibility::NoAppVisible, false},
      {true, MonitorAppVisibility::Unknown, false},
      {false, MonitorAppVisibility::AppVisible, false},
  };
  CAppVisibility visibility;
  for (const Case& c : cases) {
    state.answers = c.answers;
    state.visibility = c.visibility;
    EXPECT_EQ(visibility.IsAppVisibleOnWindowMonitor(nullptr), c.expected) << static_cast<int>(c.visibility);
  }
  state.answers = true;
  state.launcher = true;
  EXPECT_TRUE(visibility.IsLauncherVisible());
  state.answers = false;
  EXPECT_FALSE(visibility.IsLauncherVisible());
}

}  // namespace
}  // namespace common::sysinfo
