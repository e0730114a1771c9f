#include "resettool/reset_steps.h"

#include <gtest/gtest.h>

#include <cstring>

#include "resettool/nv_reg_key.h"
#include "resettool/testing/recording_log.h"
#include "resettool/testing/reset_fixture.h"

namespace resettool {
namespace {

using testing_fake::ReadState;
using testing_fake::RecordingLog;
namespace fs = std::filesystem;

class ResetStepsTest : public testing_fake::ResetMachineTest {
 protected:
  static void SetOem(LONG item, const char* text) {
    const std::wstring name = std::to_wstring(item);
    ASSERT_EQ(WriteRegistryValue(HKEY_LOCAL_MACHINE, kOemDefaultsKey, name.c_str(), REG_SZ, text,
                                 static_cast<DWORD>(std::strlen(text) + 1), kNvRegSecure),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    platform::registry::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, L"Software\\Norvane\\oeminfo", KEY_ALL_ACCESS) == ERROR_SUCCESS) {
      key.DeleteTree(L"customizaton");
    }
  }
};

TEST_F(ResetStepsTest, ResetsEveryDefaultUpToVersion11) {
  RecordingLog log;
  EXPECT_EQ(ResetParentalControlsConfigurationToDefault(&log), 0) << log.All();
  const auto state = ReadState();
  struct Expect {
    const char* key;
    long value;
  } expected[] = {
      {"global.203", 1}, {"global.205", 1}, {"global.209", 0}, {"global.211", 4},
      {"list.103", 0},   {"list.104", 0},   {"list.108", 0},
      {"user.0.203", 5}, {"user.0.308", 0}, {"user.0.310", 0}, {"user.0.208", 0}, {"user.0.slots", 2016},
      {"user.1.203", 5}, {"user.1.308", 0}, {"user.1.310", 0}, {"user.1.208", 0}, {"user.1.slots", 2016},
      // Never touched on this road.
      {"user.0.315", 1}, {"user.1.315", 1}, {"writes.user.0.315", -999},
      // A user already at the defaults gets only the slot writes and Apply.
      {"writes.user.1.203", -999}, {"writes.user.1.308", -999}, {"writes.user.1.310", -999},
      {"writes.user.1.208", -999}, {"writes.user.1.slots", 2016}, {"apply.user.1", 1},
  };
  for (const auto& e : expected) EXPECT_EQ(Value(state, e.key), e.value) << e.key;
  EXPECT_TRUE(log.Has(1, "Default Age Setting [5]for the user [alice] is set successfully")) << log.All();
  EXPECT_TRUE(log.Has(1, "Default Internet Time Limits[1] for the user [bob] is set successfully"));
  EXPECT_TRUE(log.Has(1, "RemoveList() - Allowed WebSite List is removed successfully"));
  EXPECT_TRUE(log.Has(1, "SetDefaultFlag() - Default Global Image Analysis[1] is set successfully"));
  EXPECT_TRUE(log.Has(1, "Default Safe Search Age Threshold[4] is set successfully"));
}

TEST_F(ResetStepsTest, VersionDecidesWhichSettingsAreTouched) {
  struct Case {
    const wchar_t* build;
    std::vector<std::pair<const char*, long>> expected;
  } cases[] = {
      // Version 10: image analysis yes, safe search and the safe-search age no.
      {L"10.1", {{"user.0.308", 0}, {"user.0.310", 1}, {"global.211", 7}, {"user.0.203", 5}}},
      // Version 9 and below: neither.
      {L"9.0", {{"user.0.308", 1}, {"user.0.310", 1}, {"user.0.203", 5}}},
      // Version 12: only every user's protected flag.
      {L"12.0.1",
       {{"user.0.315", 0}, {"user.1.315", 0}, {"user.0.203", 2}, {"list.103", 3}, {"global.203", 0},
        {"writes.user.0.203", -999}, {"writes.user.0.slots", -999}}},
  };
  for (const auto& c : cases) {
    Seed(testing_fake::DirtyMachine());
    testing_fake::SetBuild(c.build);
    RecordingLog log;
    EXPECT_EQ(ResetParentalControlsConfigurationToDefault(&log), 0) << log.All();
    const auto state = ReadState();
    for (const auto& [key, value] : c.expected) EXPECT_EQ(Value(state, key), value) << fs::path(c.build) << " " << key;
  }
}

TEST_F(ResetStepsTest, OemDefaultsComeFromProtectedValuesAndADamagedOneIsIgnored) {
  SetOem(kItemGlobalImageAnalysis, "0");
  auto state = testing_fake::DirtyMachine();
  state["global.203"] = "1";
  Seed(state);
  RecordingLog log;
  EXPECT_EQ(SetDefaultFlag(&log, kItemGlobalImageAnalysis), S_OK);
  EXPECT_EQ(Value(ReadState(), "global.203"), 0);
  EXPECT_TRUE(log.Has(1, "ReadOEMCustomizationValue  - Value of 203 is 0")) << log.All();
  EXPECT_TRUE(log.Has(1, "OEM default value[0] for feature [203] is present"));

  // One flipped byte: the value fails its check, is reported and the
  // built-in default (on) holds.
  std::vector<BYTE> record(64);
  DWORD size = static_cast<DWORD>(record.size());
  DWORD type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kOemDefaultsKey, L"203", RRF_RT_ANY, &type, record.data(), &size),
            ERROR_SUCCESS);
  record[size - 1] ^= 0x20;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kOemDefaultsKey, L"203", REG_BINARY, record.data(), size),
            ERROR_SUCCESS);
  RecordingLog damaged;
  EXPECT_EQ(GetFeatureDefaultValue(&damaged, kItemGlobalImageAnalysis), 1);
  EXPECT_TRUE(damaged.Has(4, "Value of 203 is damaged and ignored (err 13)")) << damaged.All();
  EXPECT_EQ(GetFeatureDefaultValue(nullptr, kItemSafeSearchAge), 4);
  EXPECT_EQ(GetFeatureDefaultValue(nullptr, kUserImageAnalysis), 0);
}

TEST_F(ResetStepsTest, EmptyListIsLeftAloneAndInvalidFlagIsRefused) {
  auto state = testing_fake::DirtyMachine();
  state["list.103"] = "0";
  Seed(state);
  RecordingLog log;
  EXPECT_EQ(RemoveList(&log, kItemAllowedSites), S_OK);
  EXPECT_EQ(Value(ReadState(), "writes.list.103"), -999);
  EXPECT_TRUE(log.lines.empty()) << log.All();
  EXPECT_EQ(SetDefaultFlag(&log, 207), S_OK);
  EXPECT_TRUE(log.Has(1, "SetDefaultFlag() - FeatureID [207] is invalid"));
}

TEST_F(ResetStepsTest, FailedStepSetsTheExitCodeWhileTheOthersRun) {
  struct Case {
    const char* key;
    const char* mode;
    const char* line;
  } cases[] = {
      {"fail.set.global.203", "1", "Error applying the default Global Image Analysis - hr=80004005"},
      // The server reports the failure only in its result: still a failure.
      {"fail.set.global.203", "2", "Error applying the default Global Image Analysis - hr=00000000 lResult=00000010"},
      {"fail.remove.104", "2", "Error removing the Blocked WebSite List - hr=00000000 lResult=00000010"},
      {"fail.set.user.0.203", "2", "Error applying the Age Setting - hr=00000000 lResult=00000010"},
  };
  for (const auto& c : cases) {
    auto state = testing_fake::DirtyMachine();
    state[c.key] = c.mode;
    Seed(state);
    RecordingLog log;
    EXPECT_EQ(ResetParentalControlsConfigurationToDefault(&log), 1) << c.key << " " << c.mode;
    EXPECT_TRUE(log.Has(4, c.line)) << c.key << "\n" << log.All();
    const auto after = ReadState();
    EXPECT_EQ(Value(after, "list.108"), 0) << c.key;
    EXPECT_EQ(Value(after, "global.205"), 1) << c.key;
    EXPECT_EQ(Value(after, "user.1.slots"), 2016) << c.key;
  }
}

TEST_F(ResetStepsTest, FailedSlotIsLoggedAndTheRestOfTheDayStillWritten) {
  auto state = testing_fake::DirtyMachine();
  state["fail.set.user.0.day.3.100"] = "1";
  state["fail.set.user.1.day.0.5"] = "2";
  Seed(state);
  RecordingLog log;
  EXPECT_EQ(SetDefaultsForUsers(&log), E_FAIL);
  EXPECT_TRUE(log.Has(4, "SetValue failed. item=100 hr=80004005 *plResult=00000000")) << log.All();
  EXPECT_FALSE(log.Has("item=5 "));  // a failure only in the result is not logged
  const auto after = ReadState();
  EXPECT_EQ(Value(after, "user.0.slots"), 2015);
  EXPECT_EQ(Value(after, "writes.user.0.slots"), 2016);
  EXPECT_EQ(Value(after, "user.1.slots"), 2015);
}

TEST_F(ResetStepsTest, UnprotectFailureOfOneUserFailsTheStep) {
  auto state = testing_fake::DirtyMachine();
  state["fail.set.user.0.315"] = "2";
  Seed(state);
  testing_fake::SetBuild(L"12.1");
  RecordingLog log;
  EXPECT_EQ(CorvelSetUsersAsUnprotected(&log), E_FAIL);
  EXPECT_TRUE(log.Has(4, "Unable to mark user alice as unprotected, hr=00000000 lResult=00000010")) << log.All();
  EXPECT_TRUE(log.Has(1, "Marked user bob as unprotected"));
  EXPECT_EQ(Value(ReadState(), "user.1.315"), 0);
}

TEST_F(ResetStepsTest, StepsWithoutAServerReportAsThePartSays) {
  platform::registry::RegKey classes;
  ASSERT_EQ(classes.Open(HKEY_LOCAL_MACHINE, kClassesKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(classes.DeleteTree(GuidText(CLSID_ConfigServer)), ERROR_SUCCESS);
  RecordingLog log;
  EXPECT_EQ(SetDefaultFlag(&log, kItemKeywordFiltering), S_OK);
  EXPECT_EQ(SetDefaultSafeSearchAge(&log), S_OK);
  EXPECT_EQ(RemoveList(&log, kItemBlockedSites), 1);
  EXPECT_TRUE(log.Has(4, "Error Getting the Config - hr=80040154")) << log.All();
  EXPECT_EQ(SetDefaultsForUsers(&log), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(ResetParentalControlsConfigurationToDefault(&log), 1);
}

}  // namespace
}  // namespace resettool
