// Only the user's genuine client is trusted, end to end, in the namespace of
// the core's end-to-end tests: what the watched user tries, and what root
// makes of it.
//   - A listener of the user's own, in the user's runtime folder, answering
//     "allow": the core never asks it, and the blocked page never comes.
//   - The client program run by the user, with a library of the user's
//     preloaded, or exec'd while a child keeps its connection: the request
//     pipe refuses to stop (or start) access protection for it; the client
//     the suite started is obeyed.
//   - The product's signed program run by the user, preloaded or not: the
//     signer exemption does not reach it, and the blocked page is blocked.
//   - A connection to another user's request port on loopback: it arrives
//     through the core's relay as the user's own, and is refused.
//
// Needs root (a network namespace, nftables, another uid); skips with the
// reason where it cannot run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/service/client/client_start.h"
#include "core/service/session/member_record.h"
#include "core/service/session/session_accounts.h"
#include "platform/pipe/pipe_name.h"
#include "platform/signing/signed_file.h"
#include "platform/signing/signer.h"
#include "platform/tcp/loopback_server.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/trust_probe.h"
#include "tests/e2e/user_process.h"
#include "tests/testkit/wait_until.h"

namespace e2e {
namespace {

constexpr const char* kFilterPipe = "BKWCore_Filter";
constexpr const char* kStop = "<ap command=\"StopAccessProtection\"/>";
constexpr const char* kStart = "<ap command=\"StartAccessProtection\"/>";

// The core running inside the test program, as the service starts it, with
// no client at all for the user.
class CoreWithoutClient {
 public:
  explicit CoreWithoutClient(const Installation& at) {
    const std::string journal = ReadFile(at.journal);
    const std::size_t starts = CountOf(journal, "source-start status=0");
    const std::size_t policies = CountOf(journal, "policy-apply ");
    core::service::StartCore();
    m_filtering = WaitForFiltering(at, starts + 1, policies + 1);
  }
  ~CoreWithoutClient() { core::service::StopCore(); }
  bool filtering() const { return m_filtering; }

 private:
  bool m_filtering = false;
};

TEST(GenuineClientTest, AListenerOfTheUsersOwnDoesNotTakeOverTheClientsPipe) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) GTEST_SKIP() << at.skip;
  LogOnUser(at);
  // Where the user's listener pipe lay before, and where it lies now.
  const std::string pipe = "BKWCore_Listener-S-1-22-1-" + std::to_string(at.uid);
  const fs::path runtime = at.root / "run" / "user" / std::to_string(at.uid) / "kinshield" / pipe;
  platform::pipe::PipeAddress address;
  ASSERT_EQ(platform::pipe::ResolvePipeName(platform::text::Utf8ToWide(pipe), address), platform::pipe::PipeResult::Ok);
  const fs::path log = UserWritableFolder() / "fake.log";
  const fs::path out = at.root / "fakelistener.out";
  Background fake(at.uid, {KS_TRUSTPROBE_PROGRAM, "listen", log.string(), runtime.string(), address.socketPath.string()},
                  Environment(), out.string());
  testkit::WaitUntil([&] { return CountOf(ReadFile(out), "\n") >= 2; });
  EXPECT_NE(ReadFile(out).find("listening " + runtime.string()), std::string::npos) << ReadFile(out);
  EXPECT_NE(ReadFile(out).find("refused " + address.socketPath.string()), std::string::npos)
      << "the user made a socket in root's folder: " << ReadFile(out);

  CoreWithoutClient core(at);
  ASSERT_TRUE(core.filtering()) << ReadFile(at.journal);
  // With no client to ask, the user gets what a killed client gives: the
  // program cannot be asked about, so its connection is reset; the page
  // never comes.
  const RunResult blocked = Curl(at.uid, "/usr/bin/curl", Url(at, "/blocked.html"), 180);
  EXPECT_EQ(blocked.output.find("200 OK"), std::string::npos) << blocked.output;
  EXPECT_EQ(blocked.output.find("secret page"), std::string::npos) << blocked.output;
  EXPECT_EQ(ReadFile(log), "") << "the core asked the user's own listener";
}

TEST(GenuineClientTest, OnlyTheClientTheSuiteStartedStartsOrStopsAccessProtection) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) GTEST_SKIP() << at.skip;
  LogOnUser(at);
  const ClientInstall install(at);
  const std::string journal = ReadFile(at.journal);
  Background service(0, {KS_CORE_PROGRAM}, Environment(), (at.root / "core-trust.out").string());
  ASSERT_TRUE(WaitForFiltering(at, CountOf(journal, "source-start status=0") + 1,
                               CountOf(journal, "policy-apply ") + 1))
      << ReadFile(at.root / "core-trust.out");

  const auto tookRequestFrom = [&at](pid_t pid) {
    return ReadFile(core::service::CoreDebugLogPath(0))
               .find("requested by uid " + std::to_string(at.uid) + " pid " + std::to_string(pid) + ":") !=
           std::string::npos;
  };
  for (const char* request : {kStop, kStart}) {
    SCOPED_TRACE(request);
    const Answers answers = SendAsEachSender(at, install, kFilterPipe, request, tookRequestFrom);
    EXPECT_EQ(answers.preloaded, "FAIL") << "the user's own run, with a library of the user's in it";
    EXPECT_EQ(answers.forked, "FAIL") << "the user's program that exec'd the client";
    EXPECT_EQ(answers.started, "OK") << "the client the suite started";
  }
  const RunResult asRoot = RunAs(0, {KS_KSPIPE_PROGRAM, kFilterPipe, kStop}, Environment());
  EXPECT_EQ(asRoot.output, "OK\n");
  const std::string log = ReadFile(core::service::CoreDebugLogPath(0));
  EXPECT_NE(log.find("StopAccessProtection requested by uid " + std::to_string(at.uid)), std::string::npos);
  EXPECT_NE(log.find("refused, not the genuine client"), std::string::npos) << log;
  EXPECT_EQ(service.Stop(), 0) << ReadFile(at.root / "core-trust.out");
}

// Her client's "filtering off" takes her out of the refusal without a logon
// for good: a program of hers that is not her genuine client (kspipe, the
// client program run by her with a library of hers, or exec'd by her) is
// refused, and what root recorded of her stays; the client the suite
// started is obeyed.
TEST(GenuineClientTest, OnlyHerGenuineClientTurnsHerFilteringOff) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) GTEST_SKIP() << at.skip;
  LogOnUser(at);
  const ClientInstall install(at);
  const std::wstring sid = core::service::UserSidOfUid(at.uid);
  const core::service::Membership before = core::service::ReadMembership(sid);
  const std::string journal = ReadFile(at.journal);
  Background service(0, {KS_CORE_PROGRAM}, Environment(), (at.root / "core-state.out").string());
  ASSERT_TRUE(WaitForFiltering(at, CountOf(journal, "source-start status=0") + 1,
                               CountOf(journal, "policy-apply ") + 1))
      << ReadFile(at.root / "core-state.out");
  // Her logon made her a member.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return core::service::ReadMembership(sid) == core::service::Membership::kMember; }));

  const std::string filteringOff = "<content-filter command=\"UpdateClientState\" usersid=\"" +
                                   platform::text::WideToUtf8(sid) + "\" argument1=\"65541\"/>";
  const fs::path kspipe = at.programs / "kspipe";
  fs::copy_file(KS_KSPIPE_PROGRAM, kspipe, fs::copy_options::overwrite_existing);
  chmod(kspipe.c_str(), 0755);
  EXPECT_EQ(RunAs(at.uid, {kspipe.string(), kFilterPipe, filteringOff}, Environment()).output, "FAIL\n");
  EXPECT_EQ(core::service::ReadMembership(sid), core::service::Membership::kMember);

  const auto tookRequestFrom = [&at](pid_t pid) {
    return ReadFile(core::service::CoreDebugLogPath(0))
               .find("from process " + std::to_string(pid) + " (uid " + std::to_string(at.uid) + ")") !=
           std::string::npos;
  };
  const Answers answers = SendAsEachSender(at, install, kFilterPipe, filteringOff, tookRequestFrom);
  EXPECT_EQ(answers.preloaded, "FAIL") << "the user's own run, with a library of the user's in it";
  EXPECT_EQ(answers.forked, "FAIL") << "the user's program that exec'd the client";
  EXPECT_EQ(answers.started, "OK") << "the client the suite started";
  EXPECT_EQ(core::service::ReadMembership(sid), core::service::Membership::kUnfiltered);
  EXPECT_NE(ReadFile(core::service::CoreDebugLogPath(0)).find("refused UpdateClientState (not her genuine client)"),
            std::string::npos);
  EXPECT_EQ(service.Stop(), 0) << ReadFile(at.root / "core-state.out");
  core::service::RecordMembership(sid, before);
}

// Signs `file` as the maker (the build's test signer stands for it).
void SignAsTheMaker(const fs::path& file) {
  const std::string content = ReadFile(file);
  const fs::path pki = KS_TEST_PKI_DIR;
  const auto signature =
      platform::signing::SignDetached({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
                                      ReadFile(pki / "signer.key"), ReadFile(pki / "signer.pem"));
  ASSERT_FALSE(signature.empty());
  std::ofstream(platform::signing::SignatureFileFor(file), std::ios::binary)
      << std::string(signature.begin(), signature.end());
}

// The product's signature on a program the user runs (a copy of curl
// signed as the maker's) exempts nothing: the exemption is for the client
// the suite started, which passes unfiltered.
class SignedProgramTest : public CoreTrafficTest {};

TEST_F(SignedProgramTest, OnlyTheStartedClientPassesUnfilteredNotASignedProgramTheUserRuns) {
  const fs::path folder = m_at.root / "opt" / "kinshield-signed";
  fs::create_directories(folder);
  chmod(folder.c_str(), 0755);
  const fs::path curl = folder / "curl";
  fs::copy_file("/usr/bin/curl", curl, fs::copy_options::overwrite_existing);
  chmod(curl.c_str(), 0755);
  SignAsTheMaker(curl);
  const ClientInstall install(m_at, "kinshield-signed-client");
  SignAsTheMaker(install.program);

  const std::size_t updates = CountOf(ReadFile(m_at.journal), "policy-update ");
  const RunResult ignored = RunAs(0,
                                  {KS_KSPIPE_PROGRAM, kFilterPipe,
                                   "<content-filter command=\"IgnoreAppWithCertificateName\" usersid=\"\" "
                                   "argument1=\"Kinshield Test Code Signing\"/>"},
                                  Environment());
  ASSERT_EQ(ignored.output, "OK\n");
  testkit::WaitUntil([&] { return CountOf(ReadFile(m_at.journal), "policy-update ") > updates; });
  ASSERT_GT(CountOf(ReadFile(m_at.journal), "policy-update "), updates);

  struct Case {
    const char* what;
    std::vector<std::string> environment;
  } cases[] = {{"as it is", Environment()}, {"with a library of the user's", install.PreloadedEnvironment()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectDeniedPage(CurlBlocked(m_at.uid, Url(m_at, "/blocked.html"), curl.string(), c.environment));
  }

  // The signed client the suite started for the user: its own connections
  // are left alone.
  const fs::path fetched = install.outputs / "fetched.out";
  ASSERT_EQ(core::service::StartClientProgram(m_at.uid, install.program,
                                              {install.program.string(), "fetch",
                                               std::string(platform::netfilter::testing::kOriginIpv4) + ":" +
                                                   std::to_string(m_at.server->port()),
                                               "/blocked.html", fetched.string()},
                                              Environment()),
            platform::launch::LaunchResult::Ok);
  EXPECT_NE(WaitForText(fetched).find("secret page"), std::string::npos) << ReadFile(fetched);
}

// Another user's request port on loopback: the relay's connection speaks
// as the test user, and the port's server, which admits only its own user
// and root, turns it away.
class LoopbackPortTest : public CoreTrafficTest {};

class OneAnswer final : public platform::tcp::LoopbackServer::Handler {
 public:
  void OnOpen(std::uint64_t) override {}
  bool OnReceive(std::uint64_t, std::string_view, std::string& reply) override {
    reply = "HTTP/1.0 200 OK\r\nContent-Length: 19\r\n\r\nanother user's port";
    return true;
  }
  void OnClose(std::uint64_t) override {}
};

TEST_F(LoopbackPortTest, AFilteredUserCannotReachAnotherUsersRequestPort) {
  const std::uint32_t other = m_at.uid + 7;
  OneAnswer handler;
  platform::tcp::LoopbackServer::Options options;
  options.acceptPeer = [other](std::uint32_t uid) { return uid == other || uid == 0; };
  platform::tcp::LoopbackServer server(handler, options);
  ASSERT_TRUE(server.Start(0));
  const std::uint16_t port = server.WaitListening();
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  const RunResult asRoot = Curl(0, "/usr/bin/curl", url);
  EXPECT_NE(asRoot.output.find("another user's port"), std::string::npos) << asRoot.output;
  const RunResult asUser = Curl(m_at.uid, "/usr/bin/curl", url, 5);
  EXPECT_EQ(asUser.output.find("another user's port"), std::string::npos) << asUser.output;
  EXPECT_GE(server.RefusedPeers(), 1u);
  server.Stop();
}

}  // namespace
}  // namespace e2e
