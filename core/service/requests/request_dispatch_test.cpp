#include "core/service/requests/request_dispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/service/session/testing/session_test_support.h"
#include "platform/registry/key_handle.h"
#include "platform/registry/winreg.h"
#include "platform/process/process_list.h"
#include "platform/text/codec.h"
#include "tests/testkit/wait_until.h"

namespace core::service {
namespace {

using platform::pipe::PeerCredentials;
using testing::kAlice;
using testing::kBob;

constexpr std::uint32_t kRootPid = 100;
constexpr std::uint32_t kAlicePid = 200;
constexpr std::uint32_t kBobPid = 300;

const PeerCredentials kRoot{static_cast<std::int32_t>(kRootPid), 0, 0, true};
const PeerCredentials kAlicePeer{static_cast<std::int32_t>(kAlicePid), kAlice, kAlice, true};
const PeerCredentials kBobPeer{static_cast<std::int32_t>(kBobPid), kBob, kBob, true};
const PeerCredentials kUnknownPeer{};
// A real account, so that its hive can be made under the test root.
constexpr std::uint32_t kNobody = 65534;
const PeerCredentials kNobodyPeer{400, kNobody, kNobody, true};

const std::wstring kAliceSid = UserSidOfUid(kAlice);
const std::wstring kBobSid = UserSidOfUid(kBob);

// The firewall plug-in's side of the commands, as a log of calls.
class RecordingFirewall final : public IFirewallCommands {
 public:
  void KillConnections(std::wstring_view sid) override { m_calls += L"kill " + std::wstring(sid) + L";"; }
  void IgnoreAppWithCertificateName(std::wstring_view name) override {
    m_calls += L"ignore " + std::wstring(name) + L";";
  }
  void BlockConnectionsByProcessId(std::uint64_t pid) override { m_calls += L"block " + std::to_wstring(pid) + L";"; }
  bool WhitelistConnectionById(std::uint64_t id) override {
    m_calls += L"whitelist " + std::to_wstring(id) + L";";
    return true;
  }
  std::wstring Take() { return std::exchange(m_calls, std::wstring()); }

 private:
  std::wstring m_calls;
};

std::wstring ContentFilter(const std::wstring& command, const std::wstring& sid, const std::wstring& argument) {
  return L"<content-filter command=\"" + command + L"\" usersid=\"" + sid + L"\" argument1=\"" + argument + L"\"/>";
}

std::wstring Registry(const std::wstring& operation, const std::wstring& attributes) {
  return L"<registry><" + operation + L" " + attributes + L"/></registry>";
}

class RequestDispatchTest : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    m_sessions = std::make_shared<CSessionManager>(m_filters.Factory());
    m_sessions->CreateWindowsSession(L"pc\\alice", kAliceSid, 1, LogonType_Interactive);
    m_sessions->CreateWindowsSession(L"pc\\bob", kBobSid, 2, LogonType_Interactive);
    RequestDispatchParts parts;
    parts.sessions = [this] { return m_sessions; };
    parts.firewall = [this]() -> std::shared_ptr<IFirewallCommands> {
      if (!m_firewallRuns) return nullptr;
      return std::shared_ptr<IFirewallCommands>(&m_firewall, [](IFirewallCommands*) {});
    };
    parts.accessProtection = [this] {
      // Bob's process stands for a peer that is not his genuine client.
      const auto notBob = [](const PeerCredentials& peer) { return peer.uid != kBob; };
      return AccessProtectionSteps{[this] { m_firewall.KillConnections(L"ap-start"); },
                                   [this] { m_firewall.KillConnections(L"ap-stop"); }, notBob, notBob};
    };
    parts.processOwner = [](std::uint64_t pid) -> std::optional<std::uint32_t> {
      const std::map<std::uint64_t, std::uint32_t> owners = {{kRootPid, 0}, {kAlicePid, kAlice}, {kBobPid, kBob}};
      const auto it = owners.find(pid);
      if (it == owners.end()) return std::nullopt;
      return it->second;
    };
    parts.isTrustedClientPath = [](std::wstring_view path) { return path == L"/opt/kinshield/ksd"; };
    parts.isGenuineClient = [](const PeerCredentials& peer) { return peer.uid != kBob; };
    parts.userName = [](std::uint32_t uid) -> std::wstring {
      if (uid == kAlice) return L"alice";
      if (uid == kBob) return L"bob";
      return L"";
    };
    parts.openInDesktop = [this](const PeerCredentials& peer, std::wstring_view address) {
      m_opened += std::to_string(peer.uid) + " " + platform::text::WideToUtf8(address) + ";";
      return true;
    };
    parts.startPageView = [this](const PeerCredentials& peer, const PageViewStart& start) {
      m_views += std::to_string(peer.uid) + " " + std::to_string(start.descriptor) +
                 (start.asMember ? " member" : " page") + ";";
      return true;
    };
    m_dispatcher = std::make_unique<CRequestDispatcher>(std::move(parts));
  }

  // What the requests can change, as "name=value" lines; a case names the
  // ones it changed.
  std::map<std::string, std::string> World() {
    std::map<std::string, std::string> world;
    world["redirect"] = m_sessions->RedirectUrl();
    world["locale"] = m_sessions->Locale();
    world["affid"] = m_sessions->AffID();
    char flags[32];
    std::snprintf(flags, sizeof flags, "%llx", static_cast<unsigned long long>(m_sessions->DisabledFeatures()));
    world["features"] = flags;
    for (const auto& [name, sid] : {std::pair{"alice", kAliceSid}, std::pair{"bob", kBobSid}}) {
      CScriptedClientQuestions* client = m_filters.ClientOf(sid);
      world[std::string(name) + ".refreshes"] = std::to_string(client->CountAsked(L"PX:fetchsearchterms"));
      world[std::string(name) + ".state"] = std::to_string(m_sessions->FindFilter(sid)->Client().CachedClientState());
      world[std::string(name) + ".clientpath"] = platform::text::WideToUtf8(client->ClientPath());
      const Membership membership = ReadMembership(sid);
      world[std::string(name) + ".member"] = membership == Membership::kMember       ? "member"
                                             : membership == Membership::kUnfiltered ? "unfiltered"
                                                                                     : "none";
    }
    world["firewall"] = platform::text::WideToUtf8(m_firewall.Take());
    world["opened"] = m_opened;
    world["views"] = m_views;
    return world;
  }

  static std::string Changes(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [key, value] : after) {
      if (before.at(key) == value) continue;
      if (!out.empty()) out += " ";
      out += key + "=" + value;
    }
    return out;
  }

  struct Case {
    const char* what;
    PeerCredentials peer;
    std::wstring request;
    std::wstring answer;
    std::string changes;  // what World() shows changed
  };

  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const auto before = World();
      EXPECT_EQ(m_dispatcher->Dispatch(c.request, c.peer), c.answer);
      EXPECT_EQ(Changes(before, World()), c.changes);
    }
  }

  std::shared_ptr<CSessionManager> m_sessions;
  RecordingFirewall m_firewall;
  bool m_firewallRuns = true;
  std::unique_ptr<CRequestDispatcher> m_dispatcher;
  std::string m_opened;
  std::string m_views;
};

TEST_F(RequestDispatchTest, ContentFilterCommandsActForTheRightCallersOnly) {
  const std::string refreshed = "alice.refreshes=1";  // see World(): the search terms are fetched again
  Run({
      // The user's own commands.
      {"refresh, own SID", kAlicePeer, ContentFilter(L"RefreshUserData", kAliceSid, L""), L"OK",
       refreshed},
      {"refresh, another user's SID", kAlicePeer, ContentFilter(L"RefreshUserData", kBobSid, L""), L"FAIL", ""},
      {"refresh, root for a user", kRoot, ContentFilter(L"RefreshUserData", kBobSid, L""), L"OK",
       "bob.refreshes=1"},
      {"refresh, SID without a filter", kRoot, ContentFilter(L"RefreshUserData", L"S-1-22-1-5", L""), L"FAIL", ""},
      {"client state", kAlicePeer, ContentFilter(L"UpdateClientState", kAliceSid, L"65540"), L"OK",
       "alice.state=65540"},
      {"client state 0 is unknown", kAlicePeer, ContentFilter(L"UpdateClientState", kAliceSid, L"0"), L"OK",
       "alice.state=65543"},
      {"client state, another user", kAlicePeer, ContentFilter(L"UpdateClientState", kBobSid, L"65541"), L"FAIL",
       ""},
      // Filtering off exempts her programs from the refusal without a logon
      // for good: only her genuine client (or root) says so.
      {"filtering off, her own program that is not her client", kBobPeer,
       ContentFilter(L"UpdateClientState", kBobSid, L"65541"), L"FAIL", ""},
      {"logged in, her own program that is not her client", kBobPeer,
       ContentFilter(L"UpdateClientState", kBobSid, L"65540"), L"FAIL", ""},
      {"filtering off, her genuine client", kAlicePeer, ContentFilter(L"UpdateClientState", kAliceSid, L"65541"),
       L"OK", "alice.member=unfiltered alice.state=65541"},
      {"another state changes no membership", kAlicePeer, ContentFilter(L"UpdateClientState", kAliceSid, L"65542"),
       L"OK", "alice.state=65542"},
      {"logged in at her client again", kAlicePeer, ContentFilter(L"UpdateClientState", kAliceSid, L"65540"), L"OK",
       "alice.member=member alice.state=65540"},
      {"filtering off, root for a user", kRoot, ContentFilter(L"UpdateClientState", kBobSid, L"65541"), L"OK",
       "bob.member=unfiltered bob.state=65541"},
      {"kill, own", kAlicePeer, ContentFilter(L"KillConnections", kAliceSid, L""), L"OK",
       "firewall=kill " + platform::text::WideToUtf8(kAliceSid) + ";"},
      {"kill, another user", kAlicePeer, ContentFilter(L"KillConnections", kBobSid, L""), L"FAIL", ""},
      {"kill, empty SID", kAlicePeer, ContentFilter(L"KillConnections", L"", L""), L"FAIL", ""},
      {"block own process", kAlicePeer, ContentFilter(L"BlockConnectionsByProcessId", kAliceSid, L"200"), L"OK",
       "firewall=block 200;"},
      {"block another user's process", kAlicePeer,
       ContentFilter(L"BlockConnectionsByProcessId", kAliceSid, L"300"), L"FAIL", ""},
      {"block root's process", kAlicePeer, ContentFilter(L"BlockConnectionsByProcessId", kAliceSid, L"100"), L"FAIL",
       ""},
      {"block a process that does not exist", kAlicePeer,
       ContentFilter(L"BlockConnectionsByProcessId", kAliceSid, L"999"), L"FAIL", ""},
      {"block, root, any process", kRoot, ContentFilter(L"BlockConnectionsByProcessId", L"", L"300"), L"OK",
       "firewall=block 300;"},
      {"open in the browser, own", kAlicePeer, ContentFilter(L"OpenInDesktop", kAliceSid, L"http://x.example/"),
       L"OK", "opened=" + std::to_string(kAlicePeer.uid) + " http://x.example/;"},
      {"open in the browser, another user's SID", kAlicePeer,
       ContentFilter(L"OpenInDesktop", kBobSid, L"http://x.example/"), L"FAIL", ""},
      {"open in the browser, not her genuine client", kBobPeer,
       ContentFilter(L"OpenInDesktop", kBobSid, L"http://x.example/"), L"FAIL", ""},
      {"open in the browser, root", kRoot, ContentFilter(L"OpenInDesktop", L"", L"http://x.example/"), L"FAIL", ""},
      // The view program: her genuine client, the one form of argument only
      // (a descriptor number the core copies from her client, and who the
      // view runs as).
      {"view, own", kAlicePeer, ContentFilter(L"StartPageView", kAliceSid, L"17 page"), L"OK",
       "views=" + std::to_string(kAlicePeer.uid) + " 17 page;"},
      {"view as the member", kAlicePeer, ContentFilter(L"StartPageView", kAliceSid, L"9 member"), L"OK",
       "views=" + std::to_string(kAlicePeer.uid) + " 17 page;" + std::to_string(kAlicePeer.uid) + " 9 member;"},
      {"view, not her genuine client", kBobPeer, ContentFilter(L"StartPageView", kBobSid, L"17 page"), L"FAIL", ""},
      {"view, root", kRoot, ContentFilter(L"StartPageView", L"", L"17 page"), L"FAIL", ""},
      {"view, an option for a number", kAlicePeer,
       ContentFilter(L"StartPageView", kAliceSid, L"--gtk-module=/home/alice/evil.so page"), L"FAIL", ""},
      {"view, a rendezvous token", kAlicePeer,
       ContentFilter(L"StartPageView", kAliceSid, L"0123456789abcdef0123456789abcdef"), L"FAIL", ""},
      {"view, a negative number", kAlicePeer, ContentFilter(L"StartPageView", kAliceSid, L"-1 page"), L"FAIL", ""},
      {"view, a number past any descriptor", kAlicePeer,
       ContentFilter(L"StartPageView", kAliceSid, L"99999999 page"), L"FAIL", ""},
      {"view, another account", kAlicePeer, ContentFilter(L"StartPageView", kAliceSid, L"17 root"), L"FAIL", ""},
      {"view, no account", kAlicePeer, ContentFilter(L"StartPageView", kAliceSid, L"17"), L"FAIL", ""},
      // Settings for every user: root only.
      {"redirect, root", kRoot, ContentFilter(L"SetRedirectUrl", L"", L"http://deny.example/x"), L"OK",
       "redirect=http://deny.example/x"},
      {"redirect, user", kAlicePeer, ContentFilter(L"SetRedirectUrl", kAliceSid, L"http://evil.example/"), L"FAIL",
       ""},
      {"locale, root", kRoot, ContentFilter(L"SetLocale", L"", L"de-DE"), L"OK", "locale=de-DE"},
      {"locale, user", kAlicePeer, ContentFilter(L"SetLocale", kAliceSid, L"fr-FR"), L"FAIL", ""},
      {"affid, root", kRoot, ContentFilter(L"SetAffID", L"", L"77"), L"OK", "affid=77"},
      {"affid, user", kAlicePeer, ContentFilter(L"SetAffID", kAliceSid, L"1"), L"FAIL", ""},
      {"features, root, bit 63", kRoot, ContentFilter(L"DisableFeatures", L"", L"9223372036854775808"), L"OK",
       "features=8000000000000000"},
      {"features, root, -1", kRoot, ContentFilter(L"DisableFeatures", L"", L"-1"), L"OK",
       "features=ffffffffffffffff"},
      {"features, root, leading digits", kRoot, ContentFilter(L"DisableFeatures", L"", L" 64abc"), L"OK",
       "features=40"},
      {"features, user", kAlicePeer, ContentFilter(L"DisableFeatures", kAliceSid, L"1"), L"FAIL", ""},
      {"ignore signer, root", kRoot, ContentFilter(L"IgnoreAppWithCertificateName", L"", L"Acme Ltd"), L"OK",
       "firewall=ignore Acme Ltd;"},
      {"ignore signer, user", kAlicePeer, ContentFilter(L"IgnoreAppWithCertificateName", kAliceSid, L"Acme"),
       L"FAIL", ""},
      {"whitelist, root, above 2^31", kRoot,
       ContentFilter(L"WhitelistConnectionByConnectionId", L"", L"4294967297"), L"OK",
       "firewall=whitelist 4294967297;"},
      {"whitelist 0 changes nothing", kRoot, ContentFilter(L"WhitelistConnectionByConnectionId", L"", L"0"), L"OK",
       ""},
      {"whitelist, user", kAlicePeer, ContentFilter(L"WhitelistConnectionByConnectionId", kAliceSid, L"5"), L"FAIL",
       ""},
      {"client path, root, trusted", kRoot, ContentFilter(L"SetClientPath", L"", L"/opt/kinshield/ksd"), L"OK",
       "alice.clientpath=/opt/kinshield/ksd bob.clientpath=/opt/kinshield/ksd"},
      {"client path, root, not trusted", kRoot, ContentFilter(L"SetClientPath", L"", L"/tmp/ksd"), L"FAIL", ""},
      {"client path, user", kAlicePeer, ContentFilter(L"SetClientPath", kAliceSid, L"/opt/kinshield/ksd"), L"FAIL",
       ""},
      // Malformed and unknown.
      {"unknown command", kRoot, ContentFilter(L"Reboot", L"", L""), L"FAIL", ""},
      {"command in another case", kRoot, ContentFilter(L"setlocale", L"", L"x"), L"FAIL", ""},
      {"not XML", kRoot, L"<content-filter", L"FAIL", ""},
      {"a DOCTYPE", kRoot, L"<!DOCTYPE a [<!ENTITY e \"de-DE\">]><content-filter command=\"SetLocale\" argument1=\"&e;\"/>",
       L"FAIL", ""},
      {"another root element", kRoot, L"<hello/>", L"", ""},
      {"too long", kRoot, ContentFilter(L"SetLocale", L"", std::wstring(kMaxRequestChars, L'x')), L"FAIL", ""},
      {"sender unknown to the kernel", kUnknownPeer, ContentFilter(L"SetLocale", L"", L"x"), L"FAIL", ""},
      // Access protection: the seam's two steps.
      {"ap start", kAlicePeer, L"<ap command=\"StartAccessProtection\"/>", L"OK", "firewall=kill ap-start;"},
      {"ap start from a peer the start check refuses", kBobPeer, L"<ap command=\"StartAccessProtection\"/>",
       L"FAIL", ""},
      {"ap stop", kRoot, L"<ap command=\"StopAccessProtection\"/>", L"OK", "firewall=kill ap-stop;"},
      {"ap stop from a peer the stop check refuses", kBobPeer, L"<ap command=\"StopAccessProtection\"/>", L"FAIL", ""},
      {"ap unknown", kRoot, L"<ap command=\"Pause\"/>", L"FAIL", ""},
  });
}

TEST_F(RequestDispatchTest, WithoutTheFirewallPlugInItsCommandsFail) {
  m_firewallRuns = false;
  Run({
      {"kill", kAlicePeer, ContentFilter(L"KillConnections", kAliceSid, L""), L"FAIL", ""},
      {"block", kAlicePeer, ContentFilter(L"BlockConnectionsByProcessId", kAliceSid, L"200"), L"FAIL", ""},
      {"ignore", kRoot, ContentFilter(L"IgnoreAppWithCertificateName", L"", L"Acme"), L"FAIL", ""},
      {"whitelist", kRoot, ContentFilter(L"WhitelistConnectionByConnectionId", L"", L"5"), L"FAIL", ""},
      {"the session manager's commands go on", kRoot, ContentFilter(L"SetLocale", L"", L"it-IT"), L"OK",
       "locale=it-IT"},
  });
}

// The service's own checks of processes and programs, on this machine.
TEST_F(RequestDispatchTest, TheServicesOwnChecksLookAtTheRealProcessesAndFiles) {
  RequestDispatchParts parts;
  parts.sessions = [this] { return m_sessions; };
  parts.firewall = [this] { return std::shared_ptr<IFirewallCommands>(&m_firewall, [](IFirewallCommands*) {}); };
  CRequestDispatcher dispatcher(std::move(parts));
  const std::wstring self = std::to_wstring(getpid());
  const PeerCredentials owner{static_cast<std::int32_t>(getpid()), static_cast<std::uint32_t>(geteuid()), 0, true};
  const PeerCredentials stranger{static_cast<std::int32_t>(getpid()), kAlice, kAlice, true};
  EXPECT_EQ(dispatcher.Dispatch(ContentFilter(L"BlockConnectionsByProcessId", UserSidOfUid(kAlice), self), stranger),
            L"FAIL");
  EXPECT_EQ(dispatcher.Dispatch(ContentFilter(L"BlockConnectionsByProcessId", UserSidOfUid(geteuid()), self), owner),
            L"OK");
  EXPECT_EQ(m_firewall.Take(), L"block " + self + L";");
  if (geteuid() != 0) GTEST_SKIP() << "the client path is root's to set";
  // A program in a folder anyone may write to could be swapped; a system
  // program could not.
  const std::filesystem::path folder = testkit::MakeTempDir("planted");
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  const std::filesystem::path planted = folder / "ksd";
  std::filesystem::copy_file("/bin/true", planted);
  EXPECT_EQ(dispatcher.Dispatch(ContentFilter(L"SetClientPath", L"", planted.wstring()), kRoot), L"FAIL");
  EXPECT_EQ(dispatcher.Dispatch(ContentFilter(L"SetClientPath", L"", L"/bin/true"), kRoot), L"OK");
  EXPECT_EQ(m_filters.ClientOf(kAliceSid)->ClientPath(), L"/bin/true");
}

// Only the installed client program names the parent: a member's own
// program (here this test, or a copy of the client outside the install
// folder) is refused, whatever user it runs as.
TEST_F(RequestDispatchTest, OnlyRootOrTheGenuineClientNamesTheParent) {
  if (geteuid() != 0) GTEST_SKIP() << "the install folder and the check key are root's";
  RequestDispatchParts parts;
  parts.sessions = [this] { return m_sessions; };
  CRequestDispatcher dispatcher(std::move(parts));
  // The check looks at the real processes, not the fixture's made-up ones.
  const std::filesystem::path fakeProc = platform::process::ProcRoot();
  platform::process::SetProcRootForTesting({});
  const std::filesystem::path install = testkit::MakeTempDir("install");
  ASSERT_EQ(chmod(install.c_str(), 0755), 0);
  std::filesystem::copy_file("/bin/sleep", install / "ksd");
  const std::filesystem::path elsewhere = testkit::MakeTempDir("copy");
  std::filesystem::copy_file("/bin/sleep", elsewhere / "ksd");
  const std::wstring dir = install.wstring();
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", L"Dir", REG_SZ, dir.c_str(),
                            static_cast<DWORD>((dir.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  const auto start = [](const std::filesystem::path& program) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl(program.c_str(), "ksd", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  const std::wstring request = L"<admin command=\"SetAdministrator\" user=\"parent\" secret=\"0123\"/>";
  struct Case {
    const char* what;
    std::filesystem::path program;  // empty: this test program
    const wchar_t* answer;
  } const cases[] = {
      {"the member's own program", {}, L"FAIL"},
      {"a copy of the client elsewhere", elsewhere / "ksd", L"FAIL"},
      {"the installed client's program that the suite did not start", install / "ksd", L"FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t pid = c.program.empty() ? getpid() : start(c.program);
    ASSERT_GT(pid, 0);
    // The child runs its program once its exe link names it.
    if (!c.program.empty()) {
      ASSERT_TRUE(testkit::WaitUntil([&] {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == c.program;
      })) << "the child never ran " << c.program;
    }
    const PeerCredentials peer{static_cast<std::int32_t>(pid), kAlice, kAlice, true};
    EXPECT_EQ(dispatcher.Dispatch(request, peer), c.answer);
    if (!c.program.empty()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  EXPECT_EQ(dispatcher.Dispatch(request, PeerCredentials{getpid(), 0, 0, true}), L"OK");
  // The parent's check itself is anyone's to ask.
  EXPECT_EQ(dispatcher.Dispatch(L"<admin command=\"VerifyAdministrator\" user=\"parent\" secret=\"x\"/>", kAlicePeer),
            L"FAIL");
  platform::process::SetProcRootForTesting(fakeProc);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater");
}

// ---- registry --------------------------------------------------------------------

class RegistryRequestTest : public RequestDispatchTest {
 protected:
  // The value as "sz:<text>" or "dword:<hex>"; "-" when there is none.
  static std::string Value(HKEY base, const std::wstring& path, const std::wstring& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(base, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "-";
    BYTE data[512] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, data, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return "-";
    if (type == REG_DWORD) {
      char text[16];
      std::snprintf(text, sizeof text, "%x", *reinterpret_cast<const DWORD*>(data));
      return std::string("dword:") + text;
    }
    return "sz:" + platform::text::WideToUtf8(reinterpret_cast<const wchar_t*>(data));
  }
  static bool KeyExists(HKEY base, const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(base, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
};

TEST_F(RegistryRequestTest, WritesOnlyWhereTheCallerMay) {
  // nobody's home under the test root, owned by nobody, holds its hive.
  const std::filesystem::path home = platform::folders::UserHome(kNobody);
  std::filesystem::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
  const std::wstring settings = L"Software\\Brackwater\\Settings";
  const std::wstring nobodyHive = platform::registry::SidOfUid(kNobody);
  struct Case {
    const char* what;
    PeerCredentials peer;
    std::wstring request;
    std::wstring answer;
    HKEY base;
    std::wstring path;
    std::wstring name;
    std::string value;  // afterwards
  } const cases[] = {
      {"root, string below the product key", kRoot,
       Registry(L"set-value", L"base-key=\"hklm\" path=\"Software\\Brackwater\\Settings\" value-name=\"Locale\" "
                              L"value=\"de-DE\" type=\"string\""),
       L"OK", HKEY_LOCAL_MACHINE, settings, L"Locale", "sz:de-DE"},
      {"user, a client's dword -1 in her member key", kAlicePeer,
       Registry(L"set-value", L"base-key=\"hklm\" path=\"software\\BRACKWATER\\members\\" + std::wstring(kAliceSid) +
                                  L"\" value-name=\"nextREPORTtime\" value=\"-1\" type=\"dword\""),
       L"OK", HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Members\\" + std::wstring(kAliceSid), L"NextReportTime",
       "dword:ffffffff"},
      {"dword with trailing letters", kRoot,
       Registry(L"set-value", L"base-key=\"hklm\" path=\"Software\\Brackwater\\Settings\" value-name=\"N\" "
                              L"value=\"42abc\" type=\"dword\""),
       L"OK", HKEY_LOCAL_MACHINE, settings, L"N", "dword:2a"},
      {"unknown type", kRoot,
       Registry(L"set-value", L"base-key=\"hklm\" path=\"Software\\Brackwater\\Settings\" value-name=\"Q\" "
                              L"value=\"1\" type=\"qword\""),
       L"FAIL", HKEY_LOCAL_MACHINE, settings, L"Q", "-"},
      {"user, outside the product key", kAlicePeer,
       Registry(L"set-value", L"base-key=\"hklm\" path=\"Software\\Other\" value-name=\"X\" value=\"1\" "
                              L"type=\"string\""),
       L"FAIL", HKEY_LOCAL_MACHINE, L"Software\\Other", L"X", "-"},
      {"root, outside the product key", kRoot,
       Registry(L"set-value", L"base-key=\"hklm\" path=\"Software\\Other\" value-name=\"X\" value=\"1\" "
                              L"type=\"string\""),
       L"FAIL", HKEY_LOCAL_MACHINE, L"Software\\Other", L"X", "-"},
      {"out through ..", kAlicePeer,
       Registry(L"set-value", L"base-key=\"hklm\" path=\"Software\\Brackwater\\..\\Other\" value-name=\"X\" "
                              L"value=\"1\" type=\"string\""),
       L"FAIL", HKEY_LOCAL_MACHINE, L"Software\\Other", L"X", "-"},
      {"an empty part", kRoot,
       Registry(L"set-value", L"base-key=\"hklm\" path=\"Software\\\\Brackwater\" value-name=\"X\" value=\"1\" "
                              L"type=\"string\""),
       L"FAIL", HKEY_LOCAL_MACHINE, L"Software\\Brackwater", L"X", "-"},
      {"a . part", kRoot,
       Registry(L"create-key", L"base-key=\"hklm\" path=\"Software\\Brackwater\\.\""), L"FAIL", HKEY_LOCAL_MACHINE,
       L"Software\\Brackwater", L"X", "-"},
      {"base key in upper case names nothing", kRoot,
       Registry(L"set-value", L"base-key=\"HKLM\" path=\"Software\\Brackwater\\Settings\" value-name=\"U\" "
                              L"value=\"1\" type=\"string\""),
       L"FAIL", HKEY_LOCAL_MACHINE, settings, L"U", "-"},
      {"user, own Connections value", kAlicePeer,
       Registry(L"set-value", L"base-key=\"hklm\" path=\"Software\\Brackwater\\Connections\" value-name=\"alice\" "
                              L"value=\"4101\" type=\"dword\""),
       L"OK", HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Connections", L"alice", "dword:1005"},
      {"a program of the user that is not her client, own Connections value", kBobPeer,
       Registry(L"set-value", L"base-key=\"hklm\" path=\"Software\\Brackwater\\Connections\" value-name=\"bob\" "
                              L"value=\"4101\" type=\"dword\""),
       L"FAIL", HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Connections", L"bob", "-"},
      {"user, another user's Connections value", kAlicePeer,
       Registry(L"set-value", L"base-key=\"hklm\" path=\"Software\\Brackwater\\connections\" value-name=\"bob\" "
                              L"value=\"4101\" type=\"dword\""),
       L"FAIL", HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Connections", L"bob", "-"},
      {"root, any Connections value", kRoot,
       Registry(L"set-value", L"base-key=\"hklm\" path=\"Software\\Brackwater\\Connections\" value-name=\"bob\" "
                              L"value=\"4102\" type=\"dword\""),
       L"OK", HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Connections", L"bob", "dword:1006"},
      {"user deletes another user's Connections value", kAlicePeer,
       Registry(L"delete-value", L"base-key=\"hklm\" path=\"Software\\Brackwater\\Connections\" value-name=\"bob\""),
       L"FAIL", HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Connections", L"bob", "dword:1006"},
      {"user deletes the Connections key", kAlicePeer,
       Registry(L"delete-key", L"base-key=\"hklm\" path=\"Software\\Brackwater\\Connections\""), L"FAIL",
       HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Connections", L"bob", "dword:1006"},
      {"user, own hive", kNobodyPeer,
       Registry(L"set-value", L"base-key=\"hkcu\" path=\"Software\\Brackwater\\Settings\" value-name=\"Mine\" "
                              L"value=\"yes\" type=\"string\""),
       L"OK", HKEY_USERS, nobodyHive + L"\\" + settings, L"Mine", "sz:yes"},
      {"user deletes own value", kNobodyPeer,
       Registry(L"delete-value", L"base-key=\"hkcu\" path=\"Software\\Brackwater\\Settings\" value-name=\"Mine\""),
       L"OK", HKEY_USERS, nobodyHive + L"\\" + settings, L"Mine", "-"},
      {"a value that is not there", kNobodyPeer,
       Registry(L"delete-value", L"base-key=\"hkcu\" path=\"Software\\Brackwater\\Settings\" value-name=\"Mine\""),
       L"FAIL", HKEY_USERS, nobodyHive + L"\\" + settings, L"Mine", "-"},
      {"unknown operation", kRoot, Registry(L"rename-key", L"base-key=\"hklm\" path=\"Software\\Brackwater\\A\""),
       L"FAIL", HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\A", L"", "-"},
      {"no operation", kRoot, L"<registry/>", L"FAIL", HKEY_LOCAL_MACHINE, settings, L"None", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(m_dispatcher->Dispatch(c.request, c.peer), c.answer);
    EXPECT_EQ(Value(c.base, c.path, c.name), c.value);
  }
}

TEST_F(RegistryRequestTest, KeysAreMadeAndDeletedBelowTheProductKeyOnly) {
  const std::wstring key = L"Software\\Brackwater\\Made";
  EXPECT_EQ(m_dispatcher->Dispatch(Registry(L"create-key", L"base-key=\"hklm\" path=\"" + key + L"\""), kRoot), L"OK");
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, key));
  // A user's client makes only the keys it writes values in.
  EXPECT_EQ(m_dispatcher->Dispatch(Registry(L"delete-key", L"base-key=\"hklm\" path=\"" + key + L"\""), kAlicePeer),
            L"FAIL");
  EXPECT_EQ(m_dispatcher->Dispatch(Registry(L"create-key", L"base-key=\"hklm\" path=\"Software\\Brackwater\\Testing\""),
                                   kAlicePeer),
            L"FAIL");
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Testing"));
  EXPECT_EQ(m_dispatcher->Dispatch(Registry(L"create-key", L"base-key=\"hklm\" path=\"Software\\Brackwater\\Settings\""),
                                   kAlicePeer),
            L"OK");
  EXPECT_EQ(m_dispatcher->Dispatch(Registry(L"delete-key", L"base-key=\"hklm\" path=\"" + key + L"\""), kRoot), L"OK");
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, key));
  EXPECT_EQ(m_dispatcher->Dispatch(Registry(L"delete-key", L"base-key=\"hklm\" path=\"" + key + L"\""), kRoot), L"FAIL");
  // The product's key itself holds all the others.
  EXPECT_EQ(m_dispatcher->Dispatch(Registry(L"create-key", L"base-key=\"hklm\" path=\"Software\\Brackwater\\Keep\""),
                                   kRoot),
            L"OK");
  EXPECT_EQ(m_dispatcher->Dispatch(Registry(L"delete-key", L"base-key=\"hklm\" path=\"Software\\Brackwater\""), kRoot),
            L"FAIL");
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Keep"));
  EXPECT_EQ(m_dispatcher->Dispatch(Registry(L"create-key", L"base-key=\"hklm\" path=\"Software\\Elsewhere\""), kRoot),
            L"FAIL");
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Elsewhere"));
}

// The machine key is root's: a user's program writes through the pipe only
// what its client writes. Each refused write was a way to switch filtering
// off or to steer root or every member's client.
// The time a member used and her client has not reported yet is kept only
// by a genuine client: a member's own program could otherwise remove it and
// take the time back.
TEST_F(RegistryRequestTest, OnlyAGenuineClientKeepsTheUnreportedTime) {
  const auto set = [this](const PeerCredentials& peer, const wchar_t* type) {
    return m_dispatcher->Dispatch(Registry(L"set-value", std::wstring(L"base-key=\"hklm\" "
                                                                      L"path=\"Software\\Brackwater\\TimeUsage\" "
                                                                      L"value-name=\"kira\" value=\"40\" type=\"") +
                                                             type + L"\""),
                                  peer);
  };
  const auto remove = [this](const PeerCredentials& peer) {
    return m_dispatcher->Dispatch(Registry(L"delete-value", L"base-key=\"hklm\" "
                                                            L"path=\"Software\\Brackwater\\TimeUsage\" "
                                                            L"value-name=\"kira\""),
                                  peer);
  };
  EXPECT_EQ(set(kBobPeer, L"dword"), L"FAIL");  // not his genuine client
  EXPECT_EQ(set(kAlicePeer, L"string"), L"FAIL");
  EXPECT_EQ(set(kAlicePeer, L"dword"), L"OK");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\TimeUsage", L"kira"), "dword:28");
  EXPECT_EQ(remove(kBobPeer), L"FAIL");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\TimeUsage", L"kira"), "dword:28");
  EXPECT_EQ(remove(kAlicePeer), L"OK");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\TimeUsage", L"kira"), "-");
}

TEST_F(RegistryRequestTest, AUserWritesOnlyTheClientsOwnMachineValues) {
  struct Case {
    const char* what;
    std::wstring key;  // below Software\Brackwater
    std::wstring name;
    std::wstring type;
    std::wstring value;
    bool allowed;
  } const cases[] = {
      {"filtered users", L"Testing", L"FirewallFilteredUids", L"string", L"0", false},
      {"engine journal", L"Testing", L"FirewallJournal", L"string", L"/etc/shadow", false},
      {"service host mapping", L"Testing", L"ServiceConnectTo", L"string", L"h:443:127.0.0.1:9", false},
      {"support menu switch", L"Testing", L"", L"string", L"TOVEX", false},
      {"install folder", L"Settings", L"Dir", L"string", L"/", false},
      {"web service host", L"Settings", L"AppURL", L"string", L"evil.example", false},
      {"web service certificate", L"Settings", L"ServiceCAFile", L"string", L"/home/x/ca.pem", false},
      {"reply check word", L"Settings", L"ServiceWord", L"string", L"x", false},
      {"denied page host", L"Settings", L"DeniedURL", L"string", L"evil.example", false},
      {"parent's name", L"Settings", L"LastAdminUser", L"string", L"child", false},
      {"parent's check", L"Settings", L"HelpID", L"string", L"00000000000000000000000000000000", false},
      {"install code", L"Settings", L"InstallCode", L"string", L"x", false},
      {"core log level", L"Logging\\BkwCore", L"LogLevel", L"dword", L"15", false},
      {"provider mode", L"GUID", L"1", L"string", L"1", false},
      {"never update", L"Updates", L"NeverUpdate", L"dword", L"1", false},
      {"a value below a client key", L"Settings\\Deeper", L"Locale", L"string", L"de-DE", false},
      {"a client value of the wrong type", L"Settings", L"Locale", L"dword", L"1", false},
      {"locale", L"Settings", L"Locale", L"string", L"de-DE", true},
      {"language id", L"Settings", L"LCID", L"dword", L"1031", true},
      {"a data file's check", L"Settings", L"KeywordCheck", L"string", L"abcde", true},
      {"download count of a version", L"Updates", L"2.1.345", L"dword", L"1", true},
      {"a name that is no version", L"Updates", L"2.1.x", L"dword", L"1", false},
      {"tray's disable item", L"", L"Q216384893", L"dword", L"1", true},
      // What the client keeps per member lies in her own key, no longer
      // machine-wide.
      {"the report schedule, machine-wide", L"Settings", L"NextReportTime", L"dword", L"4294967295", false},
      {"the report frequency, machine-wide", L"Settings", L"EmailReportFrequency", L"string", L"N", false},
      {"the parent's remembered password, machine-wide", L"Settings", L"AdminPass2", L"string", L"x", false},
      {"her own report schedule", L"Members\\" + std::wstring(kAliceSid), L"NextReportTime", L"dword", L"1", true},
      {"her own report frequency", L"Members\\" + std::wstring(kAliceSid), L"EmailReportFrequency", L"string", L"D",
       true},
      {"her own remembered parent's password", L"Members\\" + std::wstring(kAliceSid), L"AdminPass2", L"string",
       L"sealed", true},
      {"another member's report schedule", L"Members\\" + std::wstring(kBobSid), L"NextReportTime", L"dword", L"0",
       false},
      {"a machine value in her member key", L"Members\\" + std::wstring(kAliceSid), L"Locale", L"string", L"de-DE",
       false},
      {"a key below her member key", L"Members\\" + std::wstring(kAliceSid) + L"\\Deeper", L"NextReportTime",
       L"dword", L"1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring path = c.key.empty() ? L"Software\\Brackwater" : L"Software\\Brackwater\\" + c.key;
    const std::wstring request = Registry(L"set-value", L"base-key=\"hklm\" path=\"" + path + L"\" value-name=\"" +
                                                            c.name + L"\" value=\"" + c.value + L"\" type=\"" + c.type +
                                                            L"\"");
    const std::string before = Value(HKEY_LOCAL_MACHINE, path, c.name);
    // Another program of a member than her genuine client writes nothing
    // here: every value steers every member's client, the parent's
    // settings or her own filter.
    EXPECT_EQ(m_dispatcher->Dispatch(request, kBobPeer), L"FAIL");
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, path, c.name), before);
    EXPECT_EQ(m_dispatcher->Dispatch(request, kAlicePeer), c.allowed ? L"OK" : L"FAIL");
    if (c.allowed) {
      EXPECT_NE(Value(HKEY_LOCAL_MACHINE, path, c.name), "-");
    } else {
      EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, path, c.name), before);
    }
    // Root may write every one of them.
    EXPECT_EQ(m_dispatcher->Dispatch(request, kRoot), L"OK");
  }
  // Deleting is limited the same way: a root-written value stays.
  EXPECT_EQ(m_dispatcher->Dispatch(Registry(L"delete-value", L"base-key=\"hklm\" path=\"Software\\Brackwater\\Settings\" "
                                                             L"value-name=\"AppURL\""),
                                   kAlicePeer),
            L"FAIL");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", L"AppURL"), "sz:evil.example");
  const std::wstring updateFile = L"base-key=\"hklm\" path=\"Software\\Brackwater\\Updates\" value-name=\"UpdateFile\"";
  EXPECT_EQ(m_dispatcher->Dispatch(Registry(L"set-value", updateFile + L" value=\"/x\" type=\"string\""), kBobPeer),
            L"FAIL");
  EXPECT_EQ(m_dispatcher->Dispatch(Registry(L"set-value", updateFile + L" value=\"/x\" type=\"string\""), kAlicePeer),
            L"OK");
  EXPECT_EQ(m_dispatcher->Dispatch(Registry(L"delete-value", updateFile), kAlicePeer), L"OK");
  // The client forgets a version's download count once its package is
  // recorded.
  EXPECT_EQ(m_dispatcher->Dispatch(Registry(L"delete-value", L"base-key=\"hklm\" path=\"Software\\Brackwater\\Updates\" "
                                                             L"value-name=\"2.1.345\""),
                                   kAlicePeer),
            L"OK");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Updates", L"2.1.345"), "-");
}

}  // namespace
}  // namespace core::service
