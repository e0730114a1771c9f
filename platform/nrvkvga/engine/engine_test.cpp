#include "platform/nrvkvga/engine/engine.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/nrvkvga/engine/control_objects.h"
#include "platform/nrvkvga/kvg_control.h"

namespace platform::kvg {
namespace {

using namespace NrvKvg;

constexpr GUID kPolicy = {0xDE372068, 0x5A68, 0x49A9, {0xB2, 0x3E, 0xD1, 0x71, 0x21, 0x7C, 0x47, 0xB2}};
constexpr GUID kFilesRule = {1, 0, 0, {1}};
constexpr GUID kKeysRule = {2, 0, 0, {2}};
constexpr GUID kPrivate = {3, 0, 0, {3}};
constexpr GUID kException = {4, 0, 0, {4}};
constexpr GUID kEndRule = {5, 0, 0, {5}};
constexpr GUID kThreadRule = {6, 0, 0, {6}};

struct Pat {
  const wchar_t* text;
  bool excluded;
};

// Builds and adds rules through the engine's own objects.
class Builder {
 public:
  explicit Builder(std::shared_ptr<Engine> engine) {
    IKvgControlFactory* factory = NewControlFactory(std::move(engine));
    EXPECT_EQ(factory->CreateControl(&m_control, GUID{9, 0, 0, {0}}, L"test"), S_OK);
    factory->Release();
    m_control->GetPolicyBuilder(&m_policies);
    m_control->GetRuleBuilder(&m_rules);
    m_control->GetMatchObjectBuilder(&m_objects);
  }
  ~Builder() {
    m_objects->Release();
    m_rules->Release();
    m_policies->Release();
    m_control->Release();
  }
  void Object(DWORD type, DWORD role, std::vector<Pat> patterns, DWORD operations, DWORD id = 0, DWORD kind = 0) {
    IKvgMatchObject* object = nullptr;
    m_objects->Begin(type);
    for (const Pat& p : patterns) m_objects->AddPattern(p.text, 1, p.excluded);
    if (operations != 0) m_objects->SetOperations(operations, 11, 0);
    if (kind != 0) m_objects->MatchId(id, kind, 0);
    ASSERT_EQ(m_objects->Build(&object), S_OK);
    m_rules->AddMatchObject(object, role);
    object->Release();
  }
  void BeginRule(const GUID& guid) {
    m_rules->Begin();
    m_rules->SetGuid(guid);
  }
  void AddRule(const GUID& policy, DWORD action = kActionDeny) {
    if (action != kActionDeny) m_rules->SetAction(action);
    IKvgRule* rule = nullptr;
    ASSERT_EQ(m_rules->Build(&rule), S_OK);
    EXPECT_EQ(m_control->AddRuleToPolicy(rule, policy, 1), S_OK);
    rule->Release();
  }
  void AddPolicy(const GUID& guid) {
    IKvgPolicy* policy = nullptr;
    m_policies->Begin();
    m_policies->SetGuid(guid);
    ASSERT_EQ(m_policies->Build(&policy), S_OK);
    EXPECT_EQ(m_control->AddPolicy(policy), S_OK);
    policy->Release();
  }
  IKvgControl* control() { return m_control; }

 private:
  IKvgControl* m_control = nullptr;
  IKvgPolicyBuilder* m_policies = nullptr;
  IKvgRuleBuilder* m_rules = nullptr;
  IKvgMatchObjectBuilder* m_objects = nullptr;
};

// The suite's protection in small: its data files against everyone but its
// own programs, its keys against everyone but its programs and SYSTEM.
void AddSuitePolicy(Builder& b) {
  b.AddPolicy(kPolicy);
  b.BeginRule(kFilesRule);
  b.Object(kObjectFile, kRoleTarget, {{L"**\\BRACKWATER\\**", false}}, 10);
  b.Object(kObjectProcess, kRoleActor, {{L"**", false}, {L"**\\BRACKWATER\\**", true}}, 0);
  b.AddRule(kPolicy);
  b.BeginRule(kKeysRule);
  b.Object(kObjectRegistryValue, kRoleTarget,
           {{L"HKLM\\SOFTWARE\\BRACKWATER\\*", false}, {L"HKLM\\SOFTWARE\\BRACKWATER\\TESTING\\**\\*", true}}, 11);
  b.Object(kObjectProcess, kRoleActor, {{L"**", false}, {L"**\\BRACKWATER\\**", true}, {L"SYSTEM", true}}, 0);
  b.AddRule(kPolicy);
}

struct Liveliness {
  std::set<DWORD> deadThreads;
  Liveness Make() {
    Liveness l;
    l.processAlive = [](DWORD) { return true; };
    l.threadAlive = [this](DWORD, DWORD tid) { return deadThreads.count(tid) == 0; };
    return l;
  }
};

TEST(KvgEngineTest, DecidesBySidesPatternsOperationsAndSystem) {
  Liveliness alive;
  auto engine = std::make_shared<Engine>(nullptr, alive.Make());
  Builder b(engine);
  AddSuitePolicy(b);
  const std::wstring data = L"C:\\ProgramData\\Brackwater\\user.prefs";
  const std::wstring value = L"HKLM\\SOFTWARE\\BRACKWATER\\Dir";
  struct Case {
    const char* what;
    std::wstring program;
    std::uint32_t uid;
    DWORD type;
    DWORD operation;
    std::wstring object;
    bool denied;
  };
  const Case cases[] = {
      {"user's shell writes a data file", L"C:\\Windows\\System32\\bash.EXE", 1000, kObjectFile, kOpWrite, data, true},
      {"root's cat writes a data file", L"C:\\Windows\\System32\\cat.EXE", 0, kObjectFile, kOpWrite, data, true},
      {"reading is not guarded", L"C:\\Windows\\System32\\cat.EXE", 0, kObjectFile, kOpRead, data, false},
      {"the suite's program", L"C:\\Program Files\\Brackwater\\ksd.EXE", 0, kObjectFile, kOpWrite, data, false},
      {"a file elsewhere", L"C:\\Windows\\System32\\cat.EXE", 0, kObjectFile, kOpWrite, L"C:\\tmp\\x", false},
      {"user writes a value", L"C:\\Windows\\System32\\bash.EXE", 1000, kObjectRegistryValue, kOpWrite, value, true},
      {"SYSTEM writes a value", L"C:\\Windows\\System32\\bash.EXE", 0, kObjectRegistryValue, kOpWrite, value, false},
      {"an excluded key's value", L"C:\\Windows\\System32\\bash.EXE", 1000, kObjectRegistryValue, kOpWrite,
       L"HKLM\\SOFTWARE\\BRACKWATER\\TESTING\\A\\v", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(engine->Denies({100, 100, c.program, c.uid}, {c.type, c.operation, c.object}), c.denied);
  }
}

TEST(KvgEngineTest, ExceptionLetsOnlyItsThreadThroughUntilRemovedOrTheThreadEnds) {
  Liveliness alive;
  auto engine = std::make_shared<Engine>(nullptr, alive.Make());
  Builder b(engine);
  AddSuitePolicy(b);
  b.AddPolicy(kPrivate);
  b.BeginRule(kEndRule);
  b.Object(kObjectProcess, kRoleActor, {{L"*", false}}, 0);
  b.Object(kObjectProcess, kRoleTarget, {}, kOpTerminated, 100, kIdProcess);
  b.AddRule(kPrivate, kActionDeletePolicy);
  b.BeginRule(kThreadRule);
  b.Object(kObjectProcess, kRoleActor, {{L"*", false}}, 0);
  b.Object(kObjectThread, kRoleTarget, {}, kOpTerminated, 101, kIdThread);
  b.AddRule(kPrivate, kActionAllow);
  b.BeginRule(kException);
  b.Object(kObjectRegistryValue, kRoleTarget, {{L"HKLM\\SOFTWARE\\BRACKWATER\\*", false}}, 11);
  b.Object(kObjectProcess, kRoleActor, {}, 0, 101, kIdThread);
  b.AddRule(kPrivate, kActionAllow);

  const Access write{kObjectRegistryValue, kOpWrite, L"HKLM\\SOFTWARE\\BRACKWATER\\Dir"};
  const std::wstring shell = L"C:\\Windows\\System32\\bash.EXE";
  EXPECT_FALSE(engine->Denies({100, 101, shell, 1000}, write));
  EXPECT_TRUE(engine->Denies({100, 102, shell, 1000}, write));
  alive.deadThreads.insert(101);
  EXPECT_TRUE(engine->Denies({100, 101, shell, 1000}, write));
  alive.deadThreads.clear();
  EXPECT_EQ(b.control()->DeleteRuleFromPolicy(kPrivate, kException), S_OK);
  EXPECT_TRUE(engine->Denies({100, 101, shell, 1000}, write));
}

TEST(KvgEngineTest, KeepsPoliciesAfterTheControlGoesAndReportsUnknownOnes) {
  auto engine = std::make_shared<Engine>(nullptr);
  {
    Builder b(engine);
    AddSuitePolicy(b);
    AddSuitePolicy(b);  // the same GUIDs replace, never add
  }
  ASSERT_EQ(engine->Policies().size(), 1u);
  EXPECT_EQ(engine->Policies()[0].rules.size(), 2u);
  EXPECT_EQ(engine->Policies()[0].owner, (GUID{9, 0, 0, {0}}));
  EXPECT_EQ(engine->DeleteRuleFromPolicy(kPolicy, kException), kKvgNotFound);
  EXPECT_EQ(engine->DeleteRuleFromPolicy(kPrivate, kFilesRule), kKvgNotFound);
  EXPECT_EQ(engine->DeletePolicy(kPolicy), S_OK);
  EXPECT_EQ(engine->DeletePolicy(kPolicy), kKvgNotFound);
  EXPECT_TRUE(engine->Policies().empty());
}

TEST(KvgEngineTest, BuildersRefuseCallsBeforeBegin) {
  auto engine = std::make_shared<Engine>(nullptr);
  Builder b(engine);
  IKvgMatchObjectBuilder* objects = nullptr;
  ASSERT_EQ(b.control()->GetMatchObjectBuilder(&objects), S_OK);
  IKvgMatchObject* object = nullptr;
  EXPECT_NE(objects->AddPattern(L"*", 1, FALSE), S_OK);
  EXPECT_NE(objects->Build(&object), S_OK);
  EXPECT_EQ(object, nullptr);
  objects->Release();
  EXPECT_EQ(b.control()->AddPolicy(nullptr), E_INVALIDARG);
}

}  // namespace
}  // namespace platform::kvg
