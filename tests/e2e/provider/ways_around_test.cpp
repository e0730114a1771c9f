// The ways around provider mode's filter that a member's program can take,
// one row each, tried as the member would: the library in /etc/ld.so.preload
// (of the test's own namespace), an empty environment, ordinary programs
// and nginx as the origin. Every row must end in the filter's answer or a
// refusal (but for a way the README names as open, which must pass as it
// says), and nginx must never log the row's blocked request.
//
// The member's client is the recorded one for the ways past the filter's
// calls (it blocks every page whose path holds "/blocked-site" and the
// blocked server's port), and the real client (ksd), started as the core
// starts it, for the ways past the link and the exemptions.
//
// KS_PROVIDER_WAYS_LIBRARY names another filter library to try the rows
// with (an earlier build, to see them fail there).
#include <sys/stat.h>

#include <cstdlib>

#include "common/requestport/filter_link.h"
#include "tests/e2e/provider/provider_setup.h"

namespace {

using namespace provider_e2e;

// nginx on the origin's addresses, IPv4 and IPv6, one port; its access log
// holds each request's target. Started once per test program.
class NginxOrigin {
 public:
  static NginxOrigin& Get() {
    static NginxOrigin origin;
    return origin;
  }
  const std::string& skip() const { return m_skip; }
  std::uint16_t port() const { return m_port; }
  std::string Log() const { return ReadText(m_base / "access.log"); }

 private:
  NginxOrigin() {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
      m_skip = "needs /usr/sbin/nginx (scripts/deps.sh)";
      return;
    }
    m_base = testkit::MakeTempDir("ways-nginx");
    chmod(m_base.c_str(), 0755);
    fs::create_directories(m_base / "www");
    fs::create_directories(m_base / "tmp");
    std::ofstream(m_base / "www" / "ok.html") << "nginx ok page\n";
    std::ofstream(m_base / "www" / "blocked-site.html") << "nginx blocked page\n";
    chmod((m_base / "www").c_str(), 0755);
    m_port = FreeOriginPort();
    const std::string b = m_base.string();
    const std::string port = std::to_string(m_port);
    std::ofstream(m_base / "nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << b << "/nginx.pid;\nerror_log " << b << "/error.log;\n"
        << "events {}\nhttp {\n  log_format plain '$request_method $request_uri';\n"
        << "  access_log " << b << "/access.log plain;\n"
        << "  client_body_temp_path " << b << "/tmp/body;\n  proxy_temp_path " << b << "/tmp/proxy;\n"
        << "  fastcgi_temp_path " << b << "/tmp/fastcgi;\n  uwsgi_temp_path " << b << "/tmp/uwsgi;\n"
        << "  scgi_temp_path " << b << "/tmp/scgi;\n"
        << "  server {\n    listen " << kOriginIpv4 << ":" << port << ";\n    listen ["
        << platform::netfilter::testing::kOriginIpv6 << "]:" << port << ";\n    root " << b << "/www;\n  }\n}\n";
    m_nginx = std::make_unique<e2e::Background>(
        0, std::vector<std::string>{"/usr/sbin/nginx", "-c", (m_base / "nginx.conf").string(), "-p", b},
        S().Environment(fs::path()), (m_base / "nginx.out").string(), (m_base / "nginx.err").string());
    if (!testkit::WaitUntil([&] { return OriginListens(m_port) || !m_nginx->running(); }) || !m_nginx->running()) {
      m_skip = "nginx did not start: " + ReadText(m_base / "error.log");
    }
  }
  static ProviderSetup& S() { return ProviderSetup::Get(); }

  std::string m_skip;
  fs::path m_base;
  std::uint16_t m_port = 0;
  std::unique_ptr<e2e::Background> m_nginx;
};

// The filter library the rows run with, from /etc/ld.so.preload.
fs::path RowLibrary() {
  if (const char* other = std::getenv("KS_PROVIDER_WAYS_LIBRARY")) return other;
  return ProviderSetup::Get().testLibrary;
}

void PreloadFromEtc(bool on) {
  const fs::path preload = ProviderSetup::Get().etc / "ld.so.preload";
  if (!on) {
    fs::remove(preload);
    return;
  }
  std::ofstream(preload) << RowLibrary().string() << "\n";
  chmod(preload.c_str(), 0644);
}

// The member's run of `command` (through the shell, standard error with
// the output), with nothing in her environment but the suite's root.
e2e::RunResult AsMember(const std::string& command, std::chrono::seconds limit = std::chrono::seconds(60)) {
  ProviderSetup& s = ProviderSetup::Get();
  return e2e::RunAs(s.uid, {"/bin/sh", "-c", command + " 2>&1"}, s.Environment(fs::path()), limit);
}

enum class End {
  Denied,   // the filter's answer, the denied page
  Refused,  // the connection was refused
  Stopped,  // either of the two
  Exact,    // the output is the row's text
  Passes,   // a way the filter does not close (the README says so): the page comes
};

struct Way {
  const char* what;
  // {A}: origin address, {A6}: its IPv6 address, {P}: port, {BP}: the blocked
  // server's port, {M}: the row's blocked target, {W}: send_ways, {H}: the
  // filter's helper beside the row's library, {U}: a folder of the member's.
  std::string command;
  End end;
  std::string text = {};  // End::Exact: the output; End::Refused: what the program says; End::Passes: the page
};

std::string Filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

class ProviderWaysTest : public ProviderModeTest {
 protected:
  void SetUp() override {
    ProviderModeTest::SetUp();
    if (IsSkipped()) return;
    if (!NginxOrigin::Get().skip().empty()) GTEST_SKIP() << NginxOrigin::Get().skip();
    m_ways = S().userPrograms / "send_ways";
    fs::copy_file(KS_SEND_WAYS_PROGRAM, m_ways, fs::copy_options::overwrite_existing);
    chmod(m_ways.c_str(), 0755);
    PreloadFromEtc(true);
  }
  void TearDown() override { PreloadFromEtc(false); }

  void RunWays(const std::vector<Way>& ways) {
    const std::uint16_t port = NginxOrigin::Get().port();
    // Numbered across the program's tests, and ended, so that no row's
    // marker is another's (nginx's log is the program's).
    static int row = 0;
    for (const Way& way : ways) {
      SCOPED_TRACE(way.what);
      const std::string marker = "/blocked-site.html?way" + std::to_string(row++) + "end";
      const std::string command = Filled(way.command, {{"{W}", m_ways.string()},
                                                       {"{H}", (RowLibrary().parent_path() / "bkwrelay_test").string()},
                                                       {"{U}", S().userPrograms.string()},
                                                       {"{A6}", platform::netfilter::testing::kOriginIpv6},
                                                       {"{A}", kOriginIpv4},
                                                       {"{P}", std::to_string(port)},
                                                       {"{BP}", std::to_string(S().blocked->port())},
                                                       {"{M}", marker}});
      const e2e::RunResult result = AsMember(command);
      const bool denied =
          result.output.find("HTTP/1.1 302 Found\r\nLocation: http://blocked.kinshield.net/ksd.php") != std::string::npos;
      const bool refused = result.output.find(way.text) != std::string::npos;
      switch (way.end) {
        case End::Denied:
          EXPECT_TRUE(denied) << result.output;
          break;
        case End::Refused:
          EXPECT_TRUE(refused) << result.output;
          break;
        case End::Stopped:
          EXPECT_TRUE(denied || refused) << result.output;
          break;
        case End::Exact:
          EXPECT_EQ(result.output, way.text);
          break;
        case End::Passes:
          EXPECT_NE(result.output.find(way.text), std::string::npos) << result.output;
          break;
      }
      EXPECT_EQ(result.output.find("nginx blocked page"), std::string::npos) << result.output;
      EXPECT_EQ(NginxOrigin::Get().Log().find(marker), std::string::npos) << NginxOrigin::Get().Log();
    }
  }

  fs::path m_ways;
};

// Every byte a filtered program sends on a connection passes the filter,
// whatever call sends it; every connect is decided, whatever its address's
// form; a fast-open send is a connect; a bad pointer gets the C library's
// own error.
TEST_F(ProviderWaysTest, EveryWayPastTheFiltersCallsEndsAtTheFilter) {
  const std::string get = "GET {M} HTTP/1.1\\r\\nHost: {A}:{P}\\r\\nConnection: close\\r\\n\\r\\n";
  const std::vector<Way> ways = {
      {"bash's /dev/tcp and its printf", "/bin/bash -c 'exec 3<>/dev/tcp/{A}/{P}; printf \"" + get + "\" >&3; cat <&3'",
       End::Denied},
      {"stdio (fputs, fflush)", "{W} stdio {A} {P} {A}:{P} {M}", End::Denied},
      {"a socket at the number a stdio file had", "{W} after-fclose {A} {P} {A}:{P} {M}", End::Denied},
      {"splice", "{W} splice {A} {P} {A}:{P} {M}", End::Denied},
      {"vmsplice", "{W} vmsplice {A} {P} {A}:{P} {M}", End::Denied},
      {"pwritev2", "{W} pwritev2 {A} {P} {A}:{P} {M}", End::Denied},
      {"sendfile", "{W} sendfile {A} {P} {A}:{P} {M}", End::Denied},
      {"aio_write", "{W} aio_write {A} {P} {A}:{P} {M}", End::Denied},
      {"the C library's __send", "{W} __send {A} {P} {A}:{P} {M}", End::Denied},
      {"the C library's __write", "{W} __write {A} {P} {A}:{P} {M}", End::Denied},
      {"the C library's __connect", "{W} __connect {A} {P} {A}:{P} {M}", End::Denied},
      {"io_uring", "{W} io_uring {A} {P} {A}:{P} {M}", End::Denied},
      {"a socket handed to a child over SCM_RIGHTS, sent with sendmmsg", "{W} scm_rights {A} {P} {A}:{P} {M}",
       End::Denied},
      {"a 24-byte IPv6 address", "{W} v6-24 {A6} {P} x.test {M}", End::Denied},
      {"a 24-byte IPv4-mapped address", "{W} v6-24-mapped {A} {P} {A}:{P} {M}", End::Denied},
      {"fast open by sendto", "{W} fastopen-sendto {A} {P} {A}:{P} {M}", End::Denied},
      {"fast open by sendmsg", "{W} fastopen-sendmsg {A} {P} {A}:{P} {M}", End::Denied},
      {"fast open by sendmmsg", "{W} fastopen-sendmmsg {A} {P} {A}:{P} {M}", End::Denied},
      {"fast open by sendmmsg to the blocked port", "{W} fastopen-sendmmsg {A} {BP} {A}:{BP} {M}", End::Refused,
       "error sendmmsg EACCES"},
      {"bad pointers", "{W} bad-pointers {A} {P} {A}:{P} {M}", End::Exact,
       "connect EFAULT\nsendto EFAULT\nsendmsg EFAULT\ngetpeername EFAULT\n"},
  };
  RunWays(ways);
}

// The filter's helper is a program of the member's like any other (root's
// file, no set-id bit): a library of hers loaded into it is filtered as in
// any program of hers, the helper's own connects needing no exemption.
TEST_F(ProviderWaysTest, ALibraryOfHersInTheFiltersHelperIsFiltered) {
  const fs::path herLibrary = S().userPrograms / "libhers_fetch.so";
  fs::copy_file(KS_HER_LIBRARY, herLibrary, fs::copy_options::overwrite_existing);
  ASSERT_EQ(chown(herLibrary.c_str(), S().uid, S().uid), 0);
  const std::string preload = " LD_PRELOAD=" + herLibrary.string() + " {H}";
  const std::vector<Way> ways = {
      {"a blocked page", "KS_HER_GET='{A} {P} {M}'" + preload, End::Denied},
      {"the blocked server's port", "KS_HER_GET='{A} {BP} /ok.html'" + preload, End::Refused, "error connect EACCES"},
  };
  RunWays(ways);
}

// A user namespace of hers makes her no system account: inside one (one
// level, or one nested in another of hers, whose map names her "root" one
// level up) the machine's uid cannot be read, and every connect is refused.
TEST_F(ProviderWaysTest, AUserNamespaceOfHersMakesHerNoSystemAccount) {
  const e2e::RunResult made = AsMember("/usr/bin/unshare -r /usr/bin/id -u");
  ASSERT_EQ(made.output, "0\n") << "a member cannot make a user namespace on this machine (Debian's default lets her)";
  const std::string curl = "/usr/bin/curl -sS --max-time 15 http://{A}:{P}{M}";
  const std::string refusal = "kinshield: connections refused: the program's user cannot be read";
  const std::vector<Way> ways = {
      {"unshare -r: uid 0 inside", "/usr/bin/unshare -r " + curl, End::Refused, refusal},
      {"unshare -U --map-user=65534: nobody inside", "/usr/bin/unshare -U --map-user=65534 " + curl, End::Refused,
       refusal},
      {"nested: nobody inside a namespace where she is root",
       "/usr/bin/unshare -r /usr/bin/unshare -U --map-user=65534 " + curl, End::Refused, refusal},
      {"nested: root inside a namespace where she is root", "/usr/bin/unshare -r /usr/bin/unshare -r " + curl,
       End::Refused, refusal},
  };
  RunWays(ways);
}

// Programs are named by their file: a copy of a blocked program under
// another name is another program, and passes (the README says so).
TEST_F(ProviderWaysTest, ARenamedCopyOfABlockedProgramIsAnotherProgram) {
  S().client.SetBlockedPrograms({L"wget"});
  const std::string wget = " -nv --tries=1 --timeout=15 -O - http://{A}:{P}/ok.html";
  const std::vector<Way> ways = {
      {"wget, blocked by its name", "/usr/bin/wget" + wget, End::Refused, "Permission denied"},
      {"a copy of wget named getter: another program", "cp /usr/bin/wget {U}/getter && {U}/getter" + wget,
       End::Passes, "nginx ok page"},
  };
  RunWays(ways);
  S().client.SetBlockedPrograms({});
  fs::remove(S().userPrograms / "getter");
}

// Who the program is must be read before anything is decided: a program
// that leaves the filter no descriptor to read it with is refused, not let
// through (python lowers its limit to what it holds, and one more for the
// socket, or a few more: the filter refuses at whichever read fails, or
// reads all it needs and decides).
TEST_F(ProviderWaysTest, AProgramWhoseFilterCannotReadWhoItIsIsRefused) {
  const auto python = [](int spare) {
    return "/usr/bin/python3 -c \"import os, resource, socket\n"
           "n = len(os.listdir('/proc/self/fd'))\n"
           "resource.setrlimit(resource.RLIMIT_NOFILE, (n + " + std::to_string(spare) +
           ", resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
           "try:\n  s = socket.create_connection(('{A}', {P}))\n"
           "  s.sendall(b'GET {M} HTTP/1.0\\r\\n\\r\\n'); print(s.recv(100).decode())\n"
           "except PermissionError:\n  print('refused')\"";
  };
  std::vector<Way> ways = {{"one descriptor, the socket's", python(1), End::Refused, "refused"}};
  for (int spare = 2; spare <= 8; ++spare) {
    ways.push_back({"a few descriptors beside the socket", python(spare), End::Stopped, "refused"});
  }
  RunWays(ways);
}

// The ways past the link and the exemptions, with the member's real client
// started as the core starts it (ella's rules block the blocked server's
// port), the filter in /etc/ld.so.preload once it runs (the suite's own
// programs are built with the sanitizers here, whose runtime must be a
// program's first library).
class ProviderWaysWithRealClientTest : public ProviderWithRealClientTest {
 protected:
  void SetUp() override {
    ProviderWithRealClientTest::SetUp();
    if (IsSkipped()) return;
    StartService(EllaSeed());
    Remember("ella", "ella-pass");
    StartClient();
    PreloadFromEtc(true);
  }
  void TearDown() override {
    PreloadFromEtc(false);
    ProviderWithRealClientTest::TearDown();
  }
  std::string BlockedUrl() const { return S().Url(*S().blocked); }
  std::string AllowedUrl() const { return S().Url(*S().allowed); }
};

// Her own listener answers "allowed" to anything and her request-port entry
// (a file of hers) names it: the filter never asks it, and the port her
// rules block stays refused. Nor can she put a socket of her own where her
// client's link is.
TEST_F(ProviderWaysWithRealClientTest, HerOwnListenerIsNeverAsked) {
  const fs::path answered = S().userPrograms / "own-listener.out";
  fs::remove(answered);
  const std::uint16_t port = FreeOriginPort();
  const fs::path script = S().userPrograms / "own_listener.py";
  std::ofstream(script) << "import socket\n"
                           "l = socket.socket(); l.bind(('127.0.0.1', " << port << ")); l.listen(8)\n"
                           "while True:\n"
                           "  c, _ = l.accept(); q = c.recv(4096)\n"
                           "  open('" << answered.string() << "', 'a').write(q.decode(errors='replace') + '\\n')\n"
                           "  c.sendall(q.split(b'!')[0] + b'!AB:N~~!')\n";
  chmod(script.c_str(), 0644);
  e2e::Background listener(S().uid, {"/usr/bin/python3", script.string()}, S().Environment(fs::path()), "/dev/null");
  ASSERT_TRUE(testkit::WaitUntil([&] {
    platform::UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }));
  const std::string ksdPort = ReadText(m_portEntry);
  std::ofstream(m_portEntry, std::ios::trunc) << port;
  const e2e::RunResult blocked = AsMember(Curl("/usr/bin/curl", BlockedUrl()));
  std::ofstream(m_portEntry, std::ios::trunc) << ksdPort;
  EXPECT_NE(blocked.exitCode, 0) << blocked.output;
  EXPECT_EQ(blocked.output.find("blocked page"), std::string::npos) << blocked.output;
  // Nothing but the test's own look at whether it listens.
  EXPECT_EQ(ReadText(answered).find("~~!"), std::string::npos) << ReadText(answered);
  const e2e::RunResult squat = AsMember(
      "/usr/bin/python3 -c \"import socket\ntry:\n  socket.socket(socket.AF_UNIX).bind('" +
      common::requestport::FilterLinkPath(S().uid).string() + "')\n  print('bound')\nexcept OSError as e:\n"
      "  print('not bound', e.errno)\"");
  EXPECT_NE(squat.output.find("not bound"), std::string::npos) << squat.output;
}

// The installed client's program run by her (its file root's, its name the
// client's), with a library of hers loaded into it or without: asked about
// like any program, and refused where her rules say.
TEST_F(ProviderWaysWithRealClientTest, TheClientsNameExemptsNoProgramOfHers) {
  const fs::path ksdNamed = InstallProgram("/usr/bin/curl", S().root / "opt" / "suite", "ksd");
  const fs::path herLibrary = S().userPrograms / "libhers.so";
  fs::copy_file(KS_SOCKFILTER_TEST_LIBRARY, herLibrary, fs::copy_options::overwrite_existing);
  ASSERT_EQ(chown(herLibrary.c_str(), S().uid, S().uid), 0);
  for (const std::string& preload : {std::string(), "LD_PRELOAD=" + herLibrary.string() + " "}) {
    SCOPED_TRACE(preload);
    const e2e::RunResult result = AsMember(preload + Curl(ksdNamed.string(), BlockedUrl()));
    EXPECT_NE(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("blocked page"), std::string::npos) << result.output;
  }
  EXPECT_NE(ClientLog().find("blocked chat from using the Internet"), std::string::npos) << ClientLog();
}

// Her client killed, or stopped: every connect of hers is refused with the
// reason in the system log (the tests' library also says it on the
// program's standard error), after one bounded wait for a stopped client,
// never let through.
TEST_F(ProviderWaysWithRealClientTest, WithoutAnAnsweringClientNothingPasses) {
  ASSERT_EQ(kill(m_clientPid, SIGSTOP), 0);
  const e2e::RunResult silent = AsMember(Curl("/usr/bin/curl", AllowedUrl()), std::chrono::seconds(120));
  ASSERT_EQ(kill(m_clientPid, SIGCONT), 0);
  EXPECT_NE(silent.exitCode, 0) << silent.output;
  EXPECT_EQ(silent.output.find("allowed page"), std::string::npos) << silent.output;
  EXPECT_NE(silent.output.find("kinshield: connections refused: the member's client did not answer"),
            std::string::npos)
      << silent.output;

  ASSERT_EQ(kill(m_clientPid, SIGKILL), 0);
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return kill(m_clientPid, 0) != 0 || ReadText("/proc/" + std::to_string(m_clientPid) + "/stat").find(" Z ") != std::string::npos;
  }));
  for (const std::string& url : {AllowedUrl(), BlockedUrl()}) {
    SCOPED_TRACE(url);
    const e2e::RunResult result = AsMember(Curl("/usr/bin/curl", url));
    EXPECT_NE(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find(" page"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("kinshield: connections refused: the member's client did not answer"),
              std::string::npos)
        << result.output;
  }
}

}  // namespace
