// The request senders against a capturing stand-in of the core's request
// pipe: what arrives is parsed, never compared byte for byte.
#include "core/clientlib/request_senders.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/xml/xml.h"
#include "common/xml/xml_node.h"
#include "core/clientlib/testing/clientlib_test_support.h"
#include "core/clientlib/parental_ctrl.h"
#include "core/clientlib/service_monitor.h"
#include "platform/thread/tick_count.h"

namespace core::clientlib {
namespace {

using NrvBKWCore::kResultFail;
using NrvBKWCore::kResultOk;
using testing::CapturingCore;
using testing::OwnSid;

constexpr const wchar_t* kPipe = L"KsTest_CoreRequests";

struct Parsed {
  std::wstring root;
  std::wstring child;  // registry requests: the operation element
  std::vector<std::pair<std::wstring, std::wstring>> attributes;  // of the root, or of the child
};

// Reads the attributes named in `names` off the element that carries them.
Parsed Parse(const std::wstring& text, std::initializer_list<const wchar_t*> names) {
  CXML xml;
  CXMLNode* root = xml.LoadXml(text.c_str());
  EXPECT_NE(root, nullptr) << text;
  Parsed parsed;
  if (root == nullptr) return parsed;
  parsed.root = root->GetName();
  CXMLNode* carrier = root;
  const auto children = root->GetChildren();
  if (!children.empty()) {
    EXPECT_EQ(children.size(), 1u) << text;
    carrier = children.front();
    parsed.child = carrier->GetName();
  }
  for (const wchar_t* name : names) parsed.attributes.emplace_back(name, carrier->GetAttribute(name));
  return parsed;
}

class SendersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateCommunicationPipe(kPipe, m_core));
    ASSERT_TRUE(m_ctrl.StartServiceComms());
    ASSERT_EQ(m_ctrl.RegisterAsContentFilter(&m_filter), kResultOk);
    ASSERT_EQ(m_ctrl.RegisterAsAccessProtection(&m_protection), kResultOk);
    ASSERT_EQ(m_ctrl.GetRegistryHandler(&m_registry), kResultOk);
  }

  std::wstring OnlyRequest() {
    const auto requests = m_core.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? std::wstring() : requests.back();
  }

  CapturingCore m_core;
  CParentalCtrl m_ctrl{kPipe};
  NrvBKWCore::IContentFilter* m_filter = nullptr;
  NrvBKWCore::IAccessProtection* m_protection = nullptr;
  NrvBKWCore::IRegistryHandler* m_registry = nullptr;
};

TEST_F(SendersTest, ContentFilterRequestsCarryTheCommandTheOwnSidAndTheArgument) {
  using Call = std::function<HRESULT(NrvBKWCore::IContentFilter*)>;
  const wchar_t* tricky = L"http://x/?a=1&b=\"two\"<three>'four'";
  const struct {
    Call call;
    std::wstring command;
    std::wstring argument;
  } cases[] = {
      {[](auto* f) { return f->RefreshUserData(); }, L"RefreshUserData", L""},
      {[](auto* f) { return f->KillConnections(); }, L"KillConnections", L""},
      {[&](auto* f) { return f->SetRedirectUrl(tricky); }, L"SetRedirectUrl", tricky},
      {[](auto* f) { return f->SetLocale(L"de-DE"); }, L"SetLocale", L"de-DE"},
      {[](auto* f) { return f->SetAffID(L"\u00e4ff&"); }, L"SetAffID", L"\u00e4ff&"},
      {[](auto* f) { return f->SetLocale(nullptr); }, L"SetLocale", L""},
      {[](auto* f) { return f->IgnoreAppWithCertificateName(L"A \"B\" C"); }, L"IgnoreAppWithCertificateName",
       L"A \"B\" C"},
      {[](auto* f) { return f->DisableFeatures(1ULL << 63); }, L"DisableFeatures", L"9223372036854775808"},
      {[](auto* f) { return f->UpdateClientState(65539); }, L"UpdateClientState", L"65539"},
      {[](auto* f) { return f->BlockConnectionsByProcessId(4); }, L"BlockConnectionsByProcessId", L"4"},
      {[](auto* f) { return f->BlockConnectionsByProcessId(-2147483647 - 1); }, L"BlockConnectionsByProcessId",
       L"-2147483648"},
      {[](auto* f) { return f->WhitelistConnectionByConnectionId(18446744073709551615ULL); },
       L"WhitelistConnectionByConnectionId", L"18446744073709551615"},
      {[](auto* f) { return f->OpenInDesktop(L"https://www.example.org/a?b=c&d"); }, L"OpenInDesktop",
       L"https://www.example.org/a?b=c&d"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + L" " + c.argument);
    EXPECT_EQ(c.call(m_filter), kResultOk);
    const auto requests = m_core.Requests();
    ASSERT_EQ(requests.size(), ++sent);
    const Parsed parsed = Parse(requests.back(), {L"command", L"usersid", L"argument1"});
    EXPECT_EQ(parsed.root, L"content-filter");
    EXPECT_EQ(parsed.attributes[0].second, c.command);
    EXPECT_EQ(parsed.attributes[1].second, OwnSid());
    EXPECT_EQ(parsed.attributes[2].second, c.argument);
    // Present even when empty.
    EXPECT_NE(requests.back().find(L"argument1="), std::wstring::npos) << requests.back();
  }
}

TEST_F(SendersTest, OnlyTheExactAnswerOkIsSuccess) {
  const struct {
    std::wstring reply;
    HRESULT result;
  } cases[] = {{L"OK", kResultOk}, {L"ok", kResultFail}, {L"OK ", kResultFail}, {L"", kResultFail},
               {L"FAIL", kResultFail}, {L"OKAY", kResultFail}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    m_core.SetReply(c.reply);
    EXPECT_EQ(m_filter->RefreshUserData(), c.result);
    EXPECT_EQ(m_protection->StartAccessProtection(), c.result);
    EXPECT_EQ(m_registry->CreateKey(HKEY_LOCAL_MACHINE, L"Software\\Brackwater"), c.result);
  }
}

TEST_F(SendersTest, AccessProtectionSendsItsCommandAndNoUser) {
  EXPECT_EQ(m_protection->StopAccessProtection(), kResultOk);
  const std::wstring request = OnlyRequest();
  const Parsed parsed = Parse(request, {L"command"});
  EXPECT_EQ(parsed.root, L"ap");
  EXPECT_EQ(parsed.attributes[0].second, L"StopAccessProtection");
  EXPECT_EQ(request.find(L"usersid"), std::wstring::npos) << request;
}

TEST_F(SendersTest, RegistryRequestsNameTheOperationTheBaseKeyAndTheValue) {
  using Call = std::function<HRESULT(NrvBKWCore::IRegistryHandler*)>;
  const wchar_t* path = L"Software\\Brackwater\\<Settings> & \"more\"";
  const struct {
    Call call;
    std::wstring operation;
    std::vector<std::pair<std::wstring, std::wstring>> attributes;
  } cases[] = {
      {[&](auto* r) { return r->CreateKey(HKEY_LOCAL_MACHINE, path); }, L"create-key",
       {{L"base-key", L"hklm"}, {L"path", path}}},
      {[&](auto* r) { return r->DeleteKey(HKEY_CURRENT_USER, path); }, L"delete-key",
       {{L"base-key", L"hkcu"}, {L"path", path}}},
      {[&](auto* r) { return r->SetStringValue(HKEY_USERS, path, L"Locale", L"fr & \"FR\""); }, L"set-value",
       {{L"base-key", L"hkcu"}, {L"path", path}, {L"value-name", L"Locale"}, {L"value", L"fr & \"FR\""},
        {L"type", L"string"}}},
      {[&](auto* r) { return r->SetDwordValue(HKEY_LOCAL_MACHINE, path, L"Count", 4294967295u); }, L"set-value",
       {{L"base-key", L"hklm"}, {L"path", path}, {L"value-name", L"Count"}, {L"value", L"-1"}, {L"type", L"dword"}}},
      {[&](auto* r) { return r->SetDwordValue(HKEY_LOCAL_MACHINE, path, L"Count", 7u); }, L"set-value",
       {{L"base-key", L"hklm"}, {L"path", path}, {L"value-name", L"Count"}, {L"value", L"7"}, {L"type", L"dword"}}},
      {[&](auto* r) { return r->DeleteValue(HKEY_CURRENT_USER, path, L"Locale"); }, L"delete-value",
       {{L"base-key", L"hkcu"}, {L"path", path}, {L"value-name", L"Locale"}}},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(c.call(m_registry), kResultOk);
    const auto requests = m_core.Requests();
    ASSERT_EQ(requests.size(), ++sent);
    CXML xml;
    CXMLNode* root = xml.LoadXml(requests.back().c_str());
    ASSERT_NE(root, nullptr) << requests.back();
    EXPECT_EQ(root->GetName(), L"registry");
    const auto children = root->GetChildren();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0]->GetName(), c.operation);
    std::size_t lastAt = 0;
    for (const auto& [name, value] : c.attributes) {
      EXPECT_EQ(children[0]->GetAttribute(name.c_str()), value) << name;
      // In the order the core's readers have always seen them.
      const std::size_t at = requests.back().find(L" " + name + L"=");
      EXPECT_NE(at, std::wstring::npos) << name;
      EXPECT_GT(at, lastAt) << name;
      lastAt = at;
    }
  }
}

TEST_F(SendersTest, ReservedSlotsFailWithoutTouchingThePipe) {
  int a = 0;
  EXPECT_EQ(m_filter->Reserved2(&a), kResultFail);
  EXPECT_EQ(m_filter->Reserved3(&a, &a), kResultFail);
  EXPECT_EQ(m_filter->Reserved4(&a), kResultFail);
  EXPECT_TRUE(m_core.Requests().empty());
}

// A monitor that stays idle for the whole test program: its period is far
// longer than any run.
class IdleListener final : public NrvBKWCore::IServiceListener {
 public:
  HRESULT ServiceNotRunning(const wchar_t*) override { return 0; }
  BOOL QMXServiceNotRunning(const wchar_t*) override { return TRUE; }
};

TEST_F(SendersTest, AnsweredFilterAndProtectionRequestsMoveTheActivityMarkRegistryRequestsDoNot) {
  static IdleListener listener;
  if (CurrentServiceMonitor() == nullptr) {
    ASSERT_TRUE(StartServiceMonitor(&listener, 0x7FFFFFFF));
  }
  CServiceMonitor* monitor = CurrentServiceMonitor();
  const struct {
    const char* what;
    std::function<HRESULT()> call;
    bool moves;
  } cases[] = {
      {"content filter", [&] { return m_filter->KillConnections(); }, true},
      {"access protection", [&] { return m_protection->StartAccessProtection(); }, true},
      {"registry", [&] { return m_registry->DeleteKey(HKEY_CURRENT_USER, L"x"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Well away from any tick the clock can show now.
    monitor->RefreshActivity();
    const DWORD before = monitor->ActivityMark();
    // A "FAIL" answer is still the core answering.
    m_core.SetReply(L"FAIL");
    EXPECT_EQ(c.call(), kResultFail);
    // Marks are tick counts; wait for the clock to move on so a refresh shows.
    while (platform::GetTickCount() == before) {
      std::this_thread::yield();
    }
    m_core.SetReply(L"OK");
    EXPECT_EQ(c.call(), kResultOk);
    if (c.moves) {
      EXPECT_NE(monitor->ActivityMark(), before);
    } else {
      EXPECT_EQ(monitor->ActivityMark(), before);
    }
  }
}

TEST(SendersWithoutCore, EveryOperationFailsAndTheMarkStays) {
  CParentalCtrl ctrl{L"KsTest_NoCoreHere"};
  ASSERT_TRUE(ctrl.StartServiceComms());
  NrvBKWCore::IContentFilter* filter = nullptr;
  NrvBKWCore::IAccessProtection* protection = nullptr;
  NrvBKWCore::IRegistryHandler* registry = nullptr;
  ASSERT_EQ(ctrl.RegisterAsContentFilter(&filter), kResultOk);
  ASSERT_EQ(ctrl.RegisterAsAccessProtection(&protection), kResultOk);
  ASSERT_EQ(ctrl.GetRegistryHandler(&registry), kResultOk);
  CServiceMonitor* monitor = CurrentServiceMonitor();
  const DWORD before = monitor != nullptr ? monitor->ActivityMark() : 0;
  EXPECT_EQ(filter->RefreshUserData(), kResultFail);
  EXPECT_EQ(filter->SetLocale(L"de"), kResultFail);
  EXPECT_EQ(filter->UpdateClientState(1), kResultFail);
  EXPECT_EQ(protection->StartAccessProtection(), kResultFail);
  EXPECT_EQ(registry->SetDwordValue(HKEY_LOCAL_MACHINE, L"k", L"v", 1), kResultFail);
  if (monitor != nullptr) {
    EXPECT_EQ(monitor->ActivityMark(), before);
  }
}

TEST(ParentalCtrlObject, HandsOutItsMembersAndUnregisteringOnlyNullsTheCallersVariable) {
  CParentalCtrl ctrl{L"KsTest_Members"};
  NrvBKWCore::IContentFilter* first = nullptr;
  NrvBKWCore::IContentFilter* second = nullptr;
  ASSERT_EQ(ctrl.RegisterAsContentFilter(&first), kResultOk);
  ASSERT_EQ(ctrl.RegisterAsContentFilter(&second), kResultOk);
  EXPECT_EQ(first, second);
  EXPECT_EQ(ctrl.UnregisterAsContentFilter(&second), kResultOk);
  EXPECT_EQ(second, nullptr);
  ASSERT_EQ(ctrl.RegisterAsContentFilter(&second), kResultOk);
  EXPECT_EQ(second, first);

  NrvBKWCore::IAccessProtection* protection = nullptr;
  ASSERT_EQ(ctrl.RegisterAsAccessProtection(&protection), kResultOk);
  EXPECT_NE(protection, nullptr);
  EXPECT_EQ(ctrl.UnregisterAsAccessProtection(&protection), kResultOk);
  EXPECT_EQ(protection, nullptr);
}

}  // namespace
}  // namespace core::clientlib
