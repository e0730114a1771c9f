// The core's request pipe end to end: the service program running in the
// core's end-to-end namespace, requests sent with kspipe as root and as the
// test user, and their effects seen with ksreg and the user's fake client.
//
// Needs root (a network namespace, nftables, another uid); skips with the
// reason where it cannot run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/accesscode/access_code.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/session/session_accounts.h"
#include "platform/session/login_records.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/user_process.h"
#include "tests/testkit/wait_until.h"

namespace {

namespace fs = std::filesystem;
using e2e::CountOf;
using e2e::Environment;
using e2e::Installation;
using e2e::ReadFile;

constexpr const char* kPipe = "BKWCore_Filter";

class RequestPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_at.skip.empty()) GTEST_SKIP() << m_at.skip;
    // The user runs the tool from a folder it may enter.
    m_kspipe = m_at.programs / "kspipe";
    fs::copy_file(KS_KSPIPE_PROGRAM, m_kspipe, fs::copy_options::overwrite_existing);
    chmod(m_kspipe.c_str(), 0755);
    m_client = StartClient();
    ASSERT_TRUE(m_client->running()) << ReadFile(m_at.root / "fakeclient.out");
    const std::string journal = ReadFile(m_at.journal);
    const std::size_t starts = CountOf(journal, "source-start status=0");
    const std::size_t policies = CountOf(journal, "policy-apply ");
    m_service = std::make_unique<e2e::Background>(0, std::vector<std::string>{KS_CORE_PROGRAM}, Environment(),
                                                  (m_at.root / "core-requests.out").string());
    ASSERT_TRUE(e2e::WaitForFiltering(m_at, starts + 1, policies + 1)) << ReadFile(m_at.root / "core-requests.out");
  }
  void TearDown() override {
    if (m_service) {
      EXPECT_EQ(m_service->Stop(), 0) << ReadFile(m_at.root / "core-requests.out");
    }
    if (m_client) m_client->Stop();
  }

  virtual std::unique_ptr<e2e::Background> StartClient() { return e2e::StartFakeClient(m_at, m_questions); }

  // kspipe's answer line as `uid`, "!<status>" when it gave none.
  std::string Send(std::uint32_t uid, const std::string& request) {
    const e2e::RunResult result = e2e::RunAs(uid, {m_kspipe.string(), kPipe, request}, Environment());
    if (result.exitCode != 0) return "!" + std::to_string(result.exitCode);
    return result.output;
  }

  static std::string Query(const std::string& key, const std::string& name) {
    return e2e::RunAs(0, {KS_KSREG_PROGRAM, "query", key, "/v", name}, Environment()).output;
  }

  std::string UserSid() const {
    return platform::text::WideToUtf8(core::service::UserSidOfUid(m_at.uid));
  }

  Installation& m_at = Installation::Get();
  fs::path m_kspipe;
  fs::path m_questions = e2e::UserWritableFolder() / "questions.log";
  std::unique_ptr<e2e::Background> m_client;
  std::unique_ptr<e2e::Background> m_service;
};

std::string SetValue(const std::string& path, const std::string& name, const std::string& value) {
  return "<registry><set-value base-key=\"hklm\" path=\"" + path + "\" value-name=\"" + name + "\" value=\"" + value +
         "\" type=\"string\"/></registry>";
}

std::string ContentFilter(const std::string& command, const std::string& sid) {
  return "<content-filter command=\"" + command + "\" usersid=\"" + sid + "\" argument1=\"\"/>";
}

TEST_F(RequestPipeTest, RootWritesTheProductsSettingsAndTheUserOnlyWhatItMay) {
  EXPECT_EQ(Send(0, SetValue("Software\\Brackwater\\Settings", "E2eByRoot", "from root")), "OK\n");
  EXPECT_NE(Query("HKLM\\Software\\Brackwater\\Settings", "E2eByRoot").find("from root"), std::string::npos)
      << Query("HKLM\\Software\\Brackwater\\Settings", "E2eByRoot");

  struct Case {
    const char* what;
    std::string request;
    std::string key;
    std::string name;
  } const cases[] = {
      {"outside the product's key", SetValue("Software\\Other", "E2eByUser", "x"), "HKLM\\Software\\Other",
       "E2eByUser"},
      {"out through ..", SetValue("Software\\Brackwater\\..\\Other", "E2eByUser", "x"), "HKLM\\Software\\Other",
       "E2eByUser"},
      {"another user's port", SetValue("Software\\Brackwater\\Connections", "root", "4999"),
       "HKLM\\Software\\Brackwater\\Connections", "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Send(m_at.uid, c.request), "FAIL\n");
    EXPECT_EQ(Query(c.key, c.name).find("REG_"), std::string::npos) << Query(c.key, c.name);
  }
}

TEST_F(RequestPipeTest, RefreshUserDataRefreshesOnlyTheCallersOwnFilter) {
  // Each refresh asks the user's client for the search terms again.
  const auto refreshes = [this] { return CountOf(ReadFile(m_questions), "PX:fetchsearchterms"); };
  const auto waitForRefreshes = [&](std::size_t count) {
    testkit::WaitUntil([&] { return refreshes() >= count; });
    return refreshes();
  };
  const std::size_t before = refreshes();
  EXPECT_EQ(Send(m_at.uid, ContentFilter("RefreshUserData", UserSid())), "OK\n");
  EXPECT_EQ(waitForRefreshes(before + 1), before + 1) << ReadFile(m_questions);
  EXPECT_EQ(Send(m_at.uid, ContentFilter("RefreshUserData", "S-1-22-1-" + std::to_string(m_at.uid + 1))), "FAIL\n");
  EXPECT_EQ(Send(m_at.uid, ContentFilter("RefreshUserData", "S-1-5-18")), "FAIL\n");
  // Root may refresh the user's filter; the refused requests refreshed none.
  EXPECT_EQ(Send(0, ContentFilter("RefreshUserData", UserSid())), "OK\n");
  EXPECT_EQ(waitForRefreshes(before + 2), before + 2) << ReadFile(m_questions);
}

// The user's client takes every question and never answers one.
class SilentClientRequestPipeTest : public RequestPipeTest {
 protected:
  std::unique_ptr<e2e::Background> StartClient() override {
    // The user's listener pipe lies in root's folder: the stand-in serves it
    // as root (the core asks root's own listener, or the genuine client it
    // started).
    auto client = std::make_unique<e2e::Background>(
        0,
        std::vector<std::string>{KS_FAKECLIENT_PROGRAM, "--uid", std::to_string(m_at.uid), "--log", m_questions.string(),
                                 "--default-mode", "hang"},
        Environment(), (m_at.root / "fakeclient.out").string());
    e2e::LogOnUser(m_at);
    testkit::WaitUntil([&] {
      return ReadFile(m_at.root / "fakeclient.out").find("listening") != std::string::npos || !client->running();
    });
    return client;
  }

  // Questions the core put to the user's client so far.
  std::size_t Questions() { return CountOf(ReadFile(m_questions), "question uid=0"); }
};

// The user's refresh waits on a client that never answers; another user's
// and root's requests are answered meanwhile, and the user cannot pile up
// waiting requests past the bound.
TEST_F(SilentClientRequestPipeTest, AClientThatNeverAnswersHoldsUpNoOtherRequest) {
  const std::size_t asked = Questions();
  e2e::Background refresh(m_at.uid, {m_kspipe.string(), "--timeout", "120000", kPipe,
                                    ContentFilter("RefreshUserData", UserSid())},
                          Environment(), (m_at.root / "refresh.out").string());
  testkit::WaitUntil([&] { return Questions() != asked; });
  ASSERT_GT(Questions(), asked) << "the refresh never asked the client";

  const std::string otherSid = "S-1-22-1-" + std::to_string(m_at.uid + 1);
  EXPECT_EQ(Send(m_at.uid + 1, ContentFilter("RefreshUserData", otherSid)), "FAIL\n") << "another user, no filter";
  EXPECT_EQ(Send(0, "<content-filter command=\"SetLocale\" usersid=\"S-1-5-18\" argument1=\"de-DE\"/>"), "OK\n");
  EXPECT_EQ(Send(0, SetValue("Software\\Brackwater\\Settings", "E2eDuringRefresh", "root")), "OK\n");

  // Up to the bound the user's further refreshes wait with the first; past
  // it they are refused at once.
  std::vector<std::unique_ptr<e2e::Background>> waiting;
  const std::string log = core::service::CoreDebugLogPath(0).string();
  const std::size_t taken = CountOf(ReadFile(log), "HandleRequest: Request=<content-filter command=\"RefreshUserData\"");
  for (int i = 1; i < 8; ++i) {
    waiting.push_back(std::make_unique<e2e::Background>(
        m_at.uid, std::vector<std::string>{m_kspipe.string(), "--timeout", "120000", kPipe,
                                          ContentFilter("RefreshUserData", UserSid())},
        Environment(), (m_at.root / ("refresh-" + std::to_string(i) + ".out")).string()));
  }
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return CountOf(ReadFile(log), "HandleRequest: Request=<content-filter command=\"RefreshUserData\"") >= taken + 7;
  })) << "the core did not take the seven refreshes";
  EXPECT_EQ(Send(m_at.uid, ContentFilter("RefreshUserData", UserSid())), "FAIL\n");
  EXPECT_NE(ReadFile(log).find("requests of the user wait already"), std::string::npos);
}

TEST_F(RequestPipeTest, TheStopWordFromTheUserIsRefusedAndThePipeGoesOn) {
  EXPECT_EQ(Send(m_at.uid, "*SHUTDOWNNOW*"), "\n");
  EXPECT_EQ(Send(0, "<content-filter command=\"*SHUTDOWNNOW*\"/>"), "\n");
  EXPECT_EQ(Send(m_at.uid, ContentFilter("RefreshUserData", UserSid())), "OK\n");
  EXPECT_TRUE(m_service->running());
  EXPECT_NE(ReadFile(core::service::CoreDebugLogPath(0)).find("stop request refused"), std::string::npos);
}

// What a user sends through the pipe never reaches the values that root's
// code or every member's client trusts. Each row was a way out of filtering
// (the filtered users, the install folder), a root write (the journal), a
// full disk (the log level) or every member's password (the service's host,
// certificate and address), or forged the parent.
TEST_F(RequestPipeTest, AUserCannotWriteWhatSteersRootOrAnotherMember) {
  const std::string uid = std::to_string(m_at.uid);
  struct Case {
    const char* what;
    std::string key;  // below Software\Brackwater
    std::string name;
    std::string value;
  } const cases[] = {
      {"out of filtering", "Testing", "FirewallFilteredUids", "0"},
      {"a root write", "Testing", "FirewallJournal", (m_at.root / "root-only").string()},
      {"every member's service address", "Testing", "ServiceConnectTo", "services.kinshield.net:443:127.0.0.1:9"},
      {"the install folder", "Settings", "Dir", "/"},
      {"every member's service", "Settings", "AppURL", "evil.example"},
      {"every member's service certificate", "Settings", "ServiceCAFile", (m_at.programs / "ca.pem").string()},
      {"the parent's name", "Settings", "LastAdminUser", "kstestuser"},
      {"the parent's check", "Settings", "HelpID", "0123456789abcdef0123456789abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = "HKLM\\Software\\Brackwater\\" + c.key;
    const std::string before = Query(key, c.name);
    EXPECT_EQ(Send(m_at.uid, SetValue("Software\\Brackwater\\" + c.key, c.name, c.value)), "FAIL\n");
    EXPECT_EQ(Query(key, c.name), before);
  }
  const std::string logLevel =
      "<registry><set-value base-key=\"hklm\" path=\"Software\\Brackwater\\Logging\\BkwCore\" value-name=\"LogLevel\" "
      "value=\"0\" type=\"dword\"/></registry>";
  EXPECT_EQ(Send(m_at.uid, logLevel), "FAIL\n");
  EXPECT_NE(ReadFile(core::service::CoreDebugLogPath(0)).find("refused registry set-value of hklm\\Software\\Brackwater\\Testing"),
            std::string::npos);

  // The user's own program is not the client: it cannot name the parent,
  // and a guess at the parent's password makes it wait before the next.
  EXPECT_EQ(Send(m_at.uid, "<admin command=\"SetAdministrator\" user=\"kstestuser\" secret=\"0123\"/>"), "FAIL\n");
  EXPECT_EQ(Query("HKLM\\Software\\Brackwater\\Settings", "LastAdminUser").find("kstestuser"), std::string::npos);
  // Each wrong guess doubles the wait (1 s, 2 s, 4 s...), so on a machine
  // slow enough to send a guess after the first wait, a later one still
  // comes in time.
  bool refusedBeforeTheWait = false;
  for (int guess = 0; guess < 6 && !refusedBeforeTheWait; ++guess) {
    EXPECT_EQ(Send(m_at.uid, "<admin command=\"VerifyAdministrator\" user=\"parent\" secret=\"guess" +
                                std::to_string(guess) + "\"/>"),
              "FAIL\n");
    refusedBeforeTheWait = ReadFile(core::service::CoreDebugLogPath(0)).find("refused a parent's check before the wait") !=
                           std::string::npos;
  }
  EXPECT_TRUE(refusedBeforeTheWait);

  // Even a Testing value that root itself left in the registry takes nobody
  // out of filtering: after a restart of the core the user still gets the
  // denied page.
  ASSERT_EQ(e2e::RunAs(0, {KS_KSREG_PROGRAM, "add", "HKLM\\Software\\Brackwater\\Testing", "/v", "FirewallFilteredUids",
                           "/t", "REG_SZ", "/d", "0", "/f"},
                       Environment())
                .exitCode,
            0);
  const std::string journal = ReadFile(m_at.journal);
  const std::size_t starts = CountOf(journal, "source-start status=0");
  const std::size_t policies = CountOf(journal, "policy-apply ");
  ASSERT_EQ(m_service->Stop(), 0) << ReadFile(m_at.root / "core-requests.out");
  m_service = std::make_unique<e2e::Background>(0, std::vector<std::string>{KS_CORE_PROGRAM}, Environment(),
                                                (m_at.root / "core-requests.out").string());
  ASSERT_TRUE(e2e::WaitForFiltering(m_at, starts + 1, policies + 1)) << ReadFile(m_at.root / "core-requests.out");
  e2e::ExpectDeniedPage(e2e::CurlBlocked(m_at.uid, e2e::Url(m_at, "/blocked.html")));
  e2e::RunAs(0, {KS_KSREG_PROGRAM, "delete", "HKLM\\Software\\Brackwater\\Testing", "/f"}, Environment());
}

// The values a member's client keeps under the machine key steer every
// member's client or the parent's settings: her own program, which is not
// the client the core started for her, writes none of them, not even those
// kept for her alone. Each row was answered "OK" and stored: no summary
// report ever due again, the report's frequency, the parent's remembered
// password, the tray's disable item and roaming switch, the update offer,
// every client's language, usage lines sent to the server.
TEST_F(RequestPipeTest, AMembersOwnProgramWritesNoneOfTheClientsMachineValues) {
  struct Case {
    const char* what;
    std::string key;  // below Software\Brackwater
    std::string name;
    std::string type;
    std::string value;
  } const cases[] = {
      {"no summary report due again", "Settings", "NextReportTime", "dword", "4294967295"},
      {"the report's frequency", "Settings", "EmailReportFrequency", "string", "N"},
      {"the parent's remembered password", "Settings", "AdminPass2", "string", "x"},
      {"the tray's disable item", "", "Q216384893", "dword", "1"},
      {"the roaming switch", "", "Q706274608", "dword", "0"},
      {"the update package", "Updates", "UpdateFile", "string", (m_at.programs / "package").string()},
      {"the update package's MD5", "Updates", "UpdateFileMD5", "string", "0123456789abcdef0123456789abcdef"},
      {"the latest version", "Updates", "LatestAppVer", "string", "99.0.0.0"},
      {"every client's language", "Settings", "Locale", "string", "xx-XX"},
      {"usage lines to the server", "Settings", "LogOnServer", "dword", "0"},
      {"her own report schedule", "Members\\" + UserSid(), "NextReportTime", "dword", "4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.key.empty() ? "Software\\Brackwater" : "Software\\Brackwater\\" + c.key;
    const std::string before = Query("HKLM\\" + path, c.name);
    EXPECT_EQ(Send(m_at.uid, "<registry><set-value base-key=\"hklm\" path=\"" + path + "\" value-name=\"" + c.name +
                                 "\" value=\"" + c.value + "\" type=\"" + c.type + "\"/></registry>"),
              "FAIL\n");
    EXPECT_EQ(Send(m_at.uid, "<registry><delete-value base-key=\"hklm\" path=\"" + path + "\" value-name=\"" +
                                 c.name + "\"/></registry>"),
              "FAIL\n");
    EXPECT_EQ(Query("HKLM\\" + path, c.name), before);
  }
}

// The access code opens the administration window as the parent, and its
// pieces were readable by every member. Pieces an older installation left
// in the registry are moved into root's own file at the core's first check;
// the member reads none of them, and only the right code passes.
TEST_F(RequestPipeTest, TheAccessCodesPiecesAreRootsAndTheCoreChecksTheCode) {
  const std::string settings = "HKLM\\Software\\Brackwater\\Settings";
  const common::accesscode::AccessCodeSecret secret = {L"p1", L"p2", L"p3", L"p4", L"p5", L"p6"};
  for (std::size_t i = 0; i < secret.size(); ++i) {
    ASSERT_EQ(e2e::RunAs(0, {KS_KSREG_PROGRAM, "add", settings, "/v", "AdminCodePiece" + std::to_string(i + 1), "/t",
                             "REG_SZ", "/d", platform::text::WideToUtf8(secret[i]), "/f"},
                         Environment())
                  .exitCode,
              0);
  }
  ASSERT_EQ(e2e::RunAs(0, {KS_KSREG_PROGRAM, "add", settings, "/v", "LastAdminUser", "/t", "REG_SZ", "/d", "parent",
                           "/f"},
                       Environment())
                .exitCode,
            0);
  const auto seconds = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  // The code is that of the core's thousand-second period: asked again
  // should a period end while it is on its way.
  std::string answer;
  for (int tries = 0; tries < 3; ++tries) {
    const std::uint64_t before = seconds();
    const std::string code = platform::text::WideToUtf8(common::accesscode::MakeAccessCode(secret, before));
    answer = Send(m_at.uid, "<admin command=\"VerifyAccessCode\" secret=\"" + code + "\"/>");
    if (seconds() / 1000 == before / 1000) break;
  }
  EXPECT_EQ(answer, "OK\n");
  for (std::size_t i = 0; i < secret.size(); ++i) {
    EXPECT_EQ(Query(settings, "AdminCodePiece" + std::to_string(i + 1)).find("REG_"), std::string::npos) << i;
  }
  const fs::path file = common::accesscode::AccessCodeSecretFile();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_NE(e2e::RunAs(m_at.uid, {"/bin/cat", file.string()}, Environment()).exitCode, 0);
  EXPECT_EQ(Send(m_at.uid, "<admin command=\"VerifyAccessCode\" secret=\"00000000\"/>"), "FAIL\n");

  fs::remove(file);
  e2e::RunAs(0, {KS_KSREG_PROGRAM, "delete", settings, "/v", "LastAdminUser", "/f"}, Environment());
}

}  // namespace
