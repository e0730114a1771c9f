#include "core/service/access/access_lib.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/service/access/testing/access_test_support.h"

namespace core::service {
namespace {

using testing::FakePlatform;
using testing::ReadTranscript;
using testing::Starting;
using Lines = std::vector<std::wstring>;

constexpr DWORD kAll = kAccessLibReadWriteDevice | kAccessLibSecondDevice | kAccessLibControl;
const wchar_t* const kSettingsKey = L"HKLM\\SOFTWARE\\BRACKWATER\\SETTINGS";

// The transcript with the object's fresh UUIDs written as <identity> and
// <policy>.
Lines Normalised(const Lines& lines, const AccessLib& lib) {
  const std::wstring identity = NrvKvg::testing::GuidText(lib.controlIdentity);
  const std::wstring policy = NrvKvg::testing::GuidText(lib.policyGuid);
  Lines out;
  for (std::wstring line : lines) {
    for (const auto& [from, to] : {std::pair{identity, std::wstring(L"<identity>")}, {policy, L"<policy>"}}) {
      for (std::size_t at = line.find(from); at != std::wstring::npos; at = line.find(from)) {
        line.replace(at, from.size(), to);
      }
    }
    out.push_back(line);
  }
  return out;
}

TEST(AccessLibTest, CreateBuildsThePrivatePolicyWithBothEndRules) {
  FakePlatform fake;
  AccessLib* lib = AccessLibCreate(kAll, fake.Make());
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(Normalised(fake.transcript->Lines(), *lib), ReadTranscript(KS_ACCESS_TESTDATA "/access_lib_create.transcript"));
  EXPECT_NE(NrvKvg::testing::GuidText(lib->controlIdentity), NrvKvg::testing::GuidText(lib->policyGuid));
  AccessLibFree(lib);
}

TEST(AccessLibTest, NestedExceptionsOpenAndCloseEachHandleOnce) {
  FakePlatform fake;
  AccessLib* lib = AccessLibCreate(kAll, fake.Make());
  ASSERT_NE(lib, nullptr);
  const std::wstring other = L"HKLM\\SOFTWARE\\BRACKWATER\\GUID";
  struct Step {
    const char* what;
    std::function<void()> act;
    Lines device;
  };
  const Step steps[] = {
      {"first add", [&] { EXPECT_TRUE(AccessLibAddException(lib, 2, kSettingsKey, 11)); },
       {L"device control 9EDB6518 0", L"device control 9EDBA518 74"}},
      {"second add", [&] { EXPECT_TRUE(AccessLibAddException(lib, 2, other.c_str(), 11)); }, {}},
      {"first remove", [&] { AccessLibRemoveException(lib, 2, other.c_str()); }, {}},
      {"last remove", [&] { AccessLibRemoveException(lib, 2, kSettingsKey); },
       {L"device control 9EDBA51C 0", L"device control 9EDB651C 0"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    fake.transcript->Clear();
    step.act();
    EXPECT_EQ(Starting(fake.transcript->Lines(), L"device"), step.device);
  }
  fake.transcript->Clear();
  AccessLibFree(lib);
  EXPECT_EQ(Starting(fake.transcript->Lines(), L"device"),
            (Lines{L"device close \\\\.\\TRELLSNT readwrite", L"device close \\\\.\\TRELLSNT read"}));
}

TEST(AccessLibTest, KeyExceptionCoversValuesOfTheSamePatternForTheCallingThread) {
  FakePlatform fake;
  AccessLib* lib = AccessLibCreate(kAll, fake.Make());
  ASSERT_NE(lib, nullptr);
  const std::wstring policy = NrvKvg::testing::GuidText(lib->policyGuid);
  fake.transcript->Clear();
  ASSERT_TRUE(AccessLibAddException(lib, 2, kSettingsKey, 11));
  const Lines expected = {
      L"control GetRuleBuilder",
      L"control GetMatchObjectBuilder",
      L"rule Begin",
      L"rule SetName \"al exception rule 3039:10932 res HKLM\\SOFTWARE\\BRACKWATER\\SETTINGS\"",
      L"rule SetGuid {9CFA9432-5C5D-C60A-C359-1A7FFC3C2503}",
      L"object Begin 2",
      L"object AddPattern \"HKLM\\SOFTWARE\\BRACKWATER\\SETTINGS\" 1 include",
      L"object SetOperations 11 11 0",
      L"object Build",
      L"rule AddMatchObject 2",
      L"object Begin 3",
      L"object AddPattern \"HKLM\\SOFTWARE\\BRACKWATER\\SETTINGS\" 1 include",
      L"object SetOperations 11 11 0",
      L"object Build",
      L"rule AddMatchObject 2",
      L"object Begin 4",
      L"object MatchId 67890 32 0",
      L"object Build",
      L"rule AddMatchObject 1",
      L"rule SetRuleOptions 63 0 0",
      L"rule SetAction 4",
      L"rule Build",
      L"control AddRuleToPolicy " + policy + L" 1",
      L"device control 9EDB6518 0",
      L"device control 9EDBA518 74",
  };
  EXPECT_EQ(fake.transcript->Lines(), expected);
  fake.transcript->Clear();
  AccessLibRemoveException(lib, 3, kSettingsKey);
  EXPECT_EQ(Starting(fake.transcript->Lines(), L"control"),
            (Lines{L"control DeleteRuleFromPolicy " + policy + L" {9CFA9432-5C5D-C60A-C359-1A7FFC3C2503}"}));
  AccessLibFree(lib);
}

TEST(AccessLibTest, FreeWithOpenExceptionsClosesTheDeviceAndDeletesThePolicy) {
  FakePlatform fake;
  AccessLib* lib = AccessLibCreate(kAll, fake.Make());
  ASSERT_NE(lib, nullptr);
  ASSERT_TRUE(AccessLibAddException(lib, 2, kSettingsKey, 11));
  const std::wstring policy = NrvKvg::testing::GuidText(lib->policyGuid);
  fake.transcript->Clear();
  AccessLibFree(lib);
  EXPECT_EQ(fake.transcript->Lines(), (Lines{
                                          L"device control 9EDBA51C 0",
                                          L"device close \\\\.\\TRELLSNT readwrite",
                                          L"device control 9EDB651C 0",
                                          L"device close \\\\.\\TRELLSNT read",
                                          L"control DeletePolicy " + policy + L" 0",
                                          L"control Release",
                                          L"unload nrvkvga.dll",
                                      }));
}

TEST(AccessLibTest, MissingPartsDecideWhatIsReturnedAndWhatAnExceptionReports) {
  struct Case {
    const char* name;
    bool device;
    bool engine;
    DWORD flags;
    bool created;
    bool added;
  };
  const Case cases[] = {
      {"no device, no engine: nothing set up", false, false, kAll, false, false},
      {"no device: the engine's rule", false, true, kAll, true, true},
      {"no engine: the device's requests", true, false, kAll, true, true},
      {"only the control asked for, engine missing", true, false, kAccessLibControl, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.devicePresent = c.device;
    fake.engineLibraryPresent = c.engine;
    AccessLib* lib = AccessLibCreate(c.flags, fake.Make());
    EXPECT_EQ(lib != nullptr, c.created);
    EXPECT_EQ(AccessLibAddException(lib, 2, kSettingsKey, 11), c.added);
    AccessLibRemoveException(lib, 2, kSettingsKey);
    AccessLibFree(lib);
  }
}

TEST(AccessLibTest, SecondHandleFallsBackToReadWriteAndTheGlobalName) {
  FakePlatform fake;
  fake.refusedDevices = {L"\\\\.\\TRELLSNT read", L"\\\\.\\Global\\TRELLSNT read"};
  AccessLib* lib = AccessLibCreate(kAccessLibSecondDevice, fake.Make());
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(Starting(fake.transcript->Lines(), L"device"), (Lines{
                                                               L"device refused \\\\.\\TRELLSNT read",
                                                               L"device refused \\\\.\\Global\\TRELLSNT read",
                                                               L"device open \\\\.\\TRELLSNT readwrite",
                                                           }));
  AccessLibFree(lib);
}

TEST(AccessLibTest, RefusedRuleSendsNoDeviceRequest) {
  FakePlatform fake;
  AccessLib* lib = AccessLibCreate(kAll, fake.Make());
  ASSERT_NE(lib, nullptr);
  (*fake.failures)[L"control AddRuleToPolicy"] = E_FAIL;
  fake.transcript->Clear();
  EXPECT_FALSE(AccessLibAddException(lib, 2, kSettingsKey, 11));
  EXPECT_TRUE(Starting(fake.transcript->Lines(), L"device").empty());
  EXPECT_EQ(lib->readWriteCount, 0);
  AccessLibFree(lib);
}

TEST(AccessLibTest, LongResourceTextIsCutInTheNameButNamesTheRuleInFull) {
  FakePlatform fake;
  AccessLib* lib = AccessLibCreate(kAccessLibControl, fake.Make());
  ASSERT_NE(lib, nullptr);
  const std::wstring resource = L"HKLM\\SOFTWARE\\" + std::wstring(4000, L'X');
  fake.transcript->Clear();
  ASSERT_TRUE(AccessLibAddException(lib, 2, resource.c_str(), 11));
  const Lines names = Starting(fake.transcript->Lines(), L"rule SetName ");
  ASSERT_EQ(names.size(), 1u);
  const std::wstring prefix = L"rule SetName \"";
  EXPECT_EQ(names[0].size() - prefix.size() - 1, kAccessLibNameChars - 1);
  EXPECT_EQ(Starting(fake.transcript->Lines(), L"rule SetGuid "),
            (Lines{L"rule SetGuid " + NrvKvg::testing::GuidText(KeyTextGuid(resource))}));
  AccessLibFree(lib);
}

TEST(AccessLibTest, NullObjectIsRefusedQuietly) {
  EXPECT_FALSE(AccessLibAddException(nullptr, 2, kSettingsKey, 11));
  AccessLibRemoveException(nullptr, 2, kSettingsKey);
  AccessLibFree(nullptr);
}

}  // namespace
}  // namespace core::service
