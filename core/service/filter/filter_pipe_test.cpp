// The filter against the user's listener pipe: the real client interface
// talking to the scripted fake client program. It shows that the in-process
// client the other tests use asks the same questions and reaches the same
// verdicts, and what a user whose client is absent gets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/service/connection/stream_buffer.h"
#include "core/service/filter/testing/filter_test_support.h"
#include "core/service/helpers/core_settings.h"
#include "platform/launch/desktop_launch.h"
#include "platform/process/testing/fake_proc.h"
#include "platform/registry/reg_key.h"
#include "platform/text/codec.h"
#include "tests/fakeclient/fake_client.h"
#include "tests/testkit/test_root.h"

namespace core::service {
namespace {

using testing::Exact;
using testing::Prefix;
using testing::Rule;
using testkit::FakeClient;

void SetSetting(const wchar_t* name, const std::wstring& value) {
  platform::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kSettingsKey), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(name, value), ERROR_SUCCESS);
}

void DeleteSetting(const wchar_t* name) {
  platform::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_ALL_ACCESS) == ERROR_SUCCESS) key.DeleteValue(name);
}

class PipeFilterTest : public testing::FilterTest {
 protected:
  void SetUp() override {
    m_uid = static_cast<std::uint32_t>(::geteuid());
    m_sid = FakeClient::SidOf(m_uid);
    // No client program installed: the pipe alone decides, unless a test
    // installs one.
    m_installDir = testkit::MakeTempDir("install");
    SetSetting(L"Dir", platform::text::Utf8ToWide(m_installDir.string()));
    platform::launch::ResetLaunchThrottleForTesting();
    platform::launch::SetSpawnerForTesting([this](const platform::launch::SpawnRequest&, std::int32_t*) {
      std::lock_guard guard(m_spawnLock);
      ++m_spawns;
      return platform::launch::LaunchResult::Ok;
    });
  }

  void TearDown() override {
    m_pipeFilter.reset();
    platform::launch::SetSpawnerForTesting({});
    platform::launch::SetLaunchClockForTesting({});
    platform::launch::ResetLaunchThrottleForTesting();
    DeleteSetting(L"Dir");
  }

  // The filter of this process's user on its listener pipe.
  void MakePipeFilter() {
    auto client = std::make_unique<CMyClientInterface>(m_sid);
    client->SetTimeLimits(3000, 500);
    FilterParts parts;
    parts.client = std::move(client);
    parts.sites = std::make_unique<SSLSiteIdentity>([](const std::wstring& address) -> std::optional<std::wstring> {
      if (address == L"5.6.7.8") return L"www.shop.test";
      return std::nullopt;
    });
    FilterSettings settings = FilterSettings::Defaults();
    settings.deniedHost = testing::kDeniedHost;
    parts.settings = settings;
    parts.mailProxy = std::make_unique<testing::RecordingMailProxy>();
    m_pipeFilter = std::make_unique<CFilter>(m_sid, std::move(parts));
    m_pipeFilter->Answers().SetLocale("en-US");
    m_pipeFilter->Answers().SetAffID("77");
    ASSERT_TRUE(m_pipeFilter->Client().Start());
  }

  // The same table the in-process client answers from.
  static void Load(FakeClient& fake, std::vector<Rule> rules) {
    testkit::AnswerTable table;
    table.rules = std::move(rules);
    table.fallback.reply = L"N allowx#";
    fake.SetTable(std::move(table));
  }

  std::size_t Spawns() {
    std::lock_guard guard(m_spawnLock);
    return m_spawns;
  }

  std::uint32_t m_uid = 0;
  std::wstring m_sid;
  std::filesystem::path m_installDir;
  std::mutex m_spawnLock;
  std::size_t m_spawns = 0;
  std::unique_ptr<CFilter> m_pipeFilter;
};

struct ScenarioResult {
  std::vector<NetAction> verdicts;
  std::vector<std::string> streams;
};

// A logged-in user's day in small: an SSL site, a blocked page and its
// answer, a mail connection, a refresh, an inbound connection.
ScenarioResult LoggedInScenario(CFilter& filter) {
  ScenarioResult out;
  auto note = [&](const ConnectionRecordPtr& record, NetAction verdict) {
    out.verdicts.push_back(verdict);
    out.streams.push_back(record->RedirectStream());
  };
  auto ssl = testing::FilterTest::Record(21, L"5.6.7.8", 443);
  note(ssl, filter.ConnectOutbound(*ssl));
  auto page = testing::FilterTest::Record(22, L"1.2.3.4", 80);
  note(page, filter.ConnectOutbound(*page));
  note(page, filter.InspectOutbound(*page, CStreamBuffer(testing::FilterTest::Get("bad.test", "/x"))));
  note(page, filter.InspectInbound(*page, CStreamBuffer("HTTP/1.1 200 OK\r\n\r\n")));
  auto mail = testing::FilterTest::Record(23, L"1.2.3.5", 587);
  note(mail, filter.ShouldRedirectConnection(*mail));
  filter.Lists().RefreshUserData();
  auto inbound = testing::FilterTest::Record(24, L"1.2.3.6", 5000, L"/usr/bin/server");
  note(inbound, filter.ConnectInbound(*inbound));
  return out;
}

// A user who has to log in: an SSL connection (notice and login queued),
// then the login form of the product's page in the metro browser.
ScenarioResult LoggedOutScenario(CFilter& filter) {
  ScenarioResult out;
  auto ssl = testing::FilterTest::Record(31, L"1.2.3.4", 443);
  out.verdicts.push_back(filter.ConnectOutbound(*ssl));
  auto own = testing::FilterTest::Record(32, L"1.2.3.4", 80, L"C:\\IE\\iexplore.exe");
  out.verdicts.push_back(filter.InspectOutbound(*own, CStreamBuffer(testing::FilterTest::Get("denied.test", "/"))));
  out.verdicts.push_back(filter.InspectOutbound(
      *own, CStreamBuffer("GET /browserlogin.php?u=ann&p=s%C3%A9cret&r=false&msg=M HTTP/1.1\r\n\r\n")));
  out.streams.push_back(own->RedirectStream());
  return out;
}

TEST_F(PipeFilterTest, InProcessClientAsksAndDecidesAsThePipeClientDoes) {
  const std::vector<Rule> loggedIn = LoggedInRules(
      {Exact(L"PX:categorizessl", L"PX:Y"), Exact(L"EM:?,", L"EM:Y"), Prefix(L"22\u00F0http://bad.test/", L"Y cat&cat=3,#"),
       Exact(L"PX:packetrules", L"1 4 0 1 65")});
  const std::vector<Rule> loggedOut = LoggedOutRules({Prefix(L"PX:metrologin", L"PX:Y0k!")});
  struct Case {
    const char* what;
    const std::vector<Rule>& rules;
    ScenarioResult (*scenario)(CFilter&);
  } cases[] = {{"logged in", loggedIn, LoggedInScenario}, {"logged out", loggedOut, LoggedOutScenario}};

  for (const Case& c : cases) {
    MakeFilter(c.rules, true);
    SetCertificateName(L"5.6.7.8", L"www.shop.test");
    const ScenarioResult inProcess = c.scenario(*m_filter);
    const std::vector<std::wstring> asked = m_client->Questions();

    FakeClient fake(m_uid);
    Load(fake, c.rules);
    ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
    MakePipeFilter();
    const ScenarioResult overPipe = c.scenario(*m_pipeFilter);
    // Queued questions (notices, logins) may still be on their way.
    ASSERT_TRUE(fake.WaitForQuestions(asked.size(), 5000)) << c.what;
    m_pipeFilter.reset();
    fake.Stop();

    // Every question and report arrives once, word for word. Reports are not
    // waited for and may travel on different kept connections, so their
    // order at the client is not the order they were made in.
    std::vector<std::wstring> received;
    for (const auto& question : fake.Questions()) received.push_back(question.body);
    std::vector<std::wstring> expected = asked;
    std::sort(received.begin(), received.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received, expected) << c.what;
    EXPECT_EQ(overPipe.verdicts, inProcess.verdicts) << c.what;
    EXPECT_EQ(overPipe.streams, inProcess.streams) << c.what;
  }
}

TEST_F(PipeFilterTest, LoggedInScenarioVerdicts) {
  FakeClient fake(m_uid);
  Load(fake, LoggedInRules({Exact(L"PX:categorizessl", L"PX:Y"), Exact(L"EM:?,", L"EM:Y"),
                            Prefix(L"22\u00F0http://bad.test/", L"Y cat&cat=3,#")}));
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  MakePipeFilter();
  const ScenarioResult out = LoggedInScenario(*m_pipeFilter);
  const std::vector<NetAction> expected = {NetAction_Allow,    NetAction_Allow,    NetAction_Allow,
                                           NetAction_Redirect, NetAction_Redirect, NetAction_Allow};
  EXPECT_EQ(out.verdicts, expected);
  EXPECT_EQ(out.streams[3], DeniedAnswer("http://bad.test/x", "cat&cat=3,"));
}

// The client program is installed but does not come up, and the user's
// desktop is there to start it in: every question goes unanswered. (A
// user's, not root's: the core starts no client for root's own pipe.)
TEST_F(PipeFilterTest, AbsentClientGivesTheFailSafeVerdictsWithoutALaunchStorm) {
  m_uid = 65534;  // nobody: an account, not root
  m_sid = FakeClient::SidOf(m_uid);
  std::ofstream(m_installDir / "ksd") << "";
  platform::process::FakeProc proc(testkit::MakeTempDir("proc"));
  auto desktop = platform::process::MakeFakeProcess(300, "/usr/bin/gnome-shell", "gnome-shell");
  desktop.uid = m_uid;
  desktop.gid = m_uid;
  proc.Add(desktop);
  std::ofstream(proc.folder() / "300" / "environ", std::ios::binary) << std::string("DISPLAY=:0\0", 11);

  // The whole test happens within one launch interval, however long a busy
  // machine takes over it.
  const auto frozen = std::chrono::steady_clock::now();
  platform::launch::SetLaunchClockForTesting([frozen] { return frozen; });
  MakePipeFilter();
  CFilter& filter = *m_pipeFilter;
  // Application blocking: no answer blocks every program with a path.
  EXPECT_EQ(filter.ConnectOutbound(*Record(1, L"1.2.3.4", 80)), NetAction_BlockAndReset);
  EXPECT_EQ(filter.ConnectInbound(*Record(2, L"1.2.3.4", 5000)), NetAction_BlockAndReset);
  EXPECT_EQ(filter.ConnectOutbound(*Record(3, L"1.2.3.4", 80, L"daemon")), NetAction_Allow);
  // SSL: categorise, and the site question blocks.
  filter.SetFeatureFlags(FilterFeature_AppBlock);
  const auto ssl = Record(4, L"5.6.7.8", 443);
  EXPECT_EQ(filter.ConnectOutbound(*ssl), NetAction_BlockAndReset);
  EXPECT_EQ(ssl->Reason(), "nosapp");
  // Plain HTTP ends on the denied page.
  const auto page = Record(5, L"1.2.3.4", 80);
  EXPECT_EQ(filter.InspectOutbound(*page, CStreamBuffer(Get("any.test", "/"))), NetAction_Allow);
  EXPECT_EQ(page->RedirectStream(), DeniedAnswer("http://any.test/", "nosapp"));
  EXPECT_EQ(filter.InspectInbound(*page, CStreamBuffer("HTTP/1.1 200 OK\r\n\r\n")), NetAction_Redirect);
  // No mail redirect, and the state stays unknown.
  EXPECT_EQ(filter.ShouldRedirectConnection(*Record(6, L"1.2.3.4", 587)), NetAction_Allow);
  EXPECT_EQ(filter.Client().CachedClientState(), ClientState_Unknown);
  // Dozens of unanswered questions, one start of the client.
  EXPECT_EQ(Spawns(), 1u);
}

}  // namespace
}  // namespace core::service
