#include "tests/e2e/mail_servers.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "platform/base/unique_fd.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "tests/testkit/wait_until.h"

namespace e2e {
namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

bool Owned(const fs::path& path, const char* user, const char* group) {
  const passwd* pw = getpwnam(user);
  const struct group* gr = getgrnam(group);
  if (!pw || !gr) return false;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    if (chown(entry.path().c_str(), pw->pw_uid, gr->gr_gid) != 0) return false;
  }
  return chown(path.c_str(), pw->pw_uid, gr->gr_gid) == 0;
}

std::string Padding(char c) { return std::string(20, c) + "\n"; }

}  // namespace

const std::vector<StoredMessage>& Mailbox() {
  static const std::vector<StoredMessage> messages = [] {
    std::string friendly =
        "Return-Path: <friend@x.test>\n"
        "From: Friend <friend@x.test>\n"
        "To: kid@home.test\n"
        "Subject: approved\n"
        "\n"
        "Hello kid.\n"
        ".a line that starts with a dot\n";
    std::string stranger =
        "Return-Path: <spammer@x.test>\n"
        "From: Stranger <spammer@x.test>\n"
        "To: kid@home.test\n"
        "Subject: blocked\n"
        "\n"
        "Buy now.\n";
    // A stranger whose From field is folded, with a friend's line in the
    // body; and one whose display name is a friend's address.
    std::string folded =
        "Return-Path: <spammer@x.test>\n"
        "From:\n"
        " Stranger <spammer@x.test>\n"
        "To: kid@home.test\n"
        "Subject: folded\n"
        "\n"
        "From: Friend <friend@x.test>\n"
        "Buy now.\n";
    std::string named =
        "Return-Path: <spammer@x.test>\n"
        "From: \"friend@x.test\" <spammer@x.test>\n"
        "To: kid@home.test\n"
        "Subject: named\n"
        "\n"
        "Buy now.\n";
    // Long enough for the notice that stands for it.
    for (int i = 0; i < 30; ++i) {
      friendly += Padding('f');
      stranger += Padding('s');
      folded += Padding('s');
      named += Padding('s');
    }
    return std::vector<StoredMessage>{
        {friendly, "friend@x.test"}, {stranger, "spammer@x.test"}, {folded, "spammer@x.test"}, {named, "spammer@x.test"}};
  }();
  return messages;
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

MailConversation::MailConversation(std::uint16_t port)
    : m_stream(platform::tcp::TcpStream::Connect("127.0.0.1", port, nullptr, 60'000)) {}

std::string MailConversation::Line() {
  for (;;) {
    const std::size_t end = m_buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = m_buffer.substr(0, end + 1);
      m_buffer.erase(0, end + 1);
      return line;
    }
    char chunk[4096];
    const long got = m_stream.Receive(chunk, sizeof(chunk));
    if (got <= 0) return std::exchange(m_buffer, std::string());
    m_buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string MailConversation::Reply() {
  std::string reply;
  for (;;) {
    const std::string line = Line();
    reply += line;
    if (line.size() < 4 || line[3] != '-') return reply;
  }
}

std::string MailConversation::Rest() {
  std::string rest = std::exchange(m_buffer, std::string());
  char chunk[4096];
  for (long got; (got = m_stream.Receive(chunk, sizeof(chunk))) > 0;) rest.append(chunk, static_cast<std::size_t>(got));
  return rest;
}

bool WaitForListener(std::uint16_t port, Background& server, std::chrono::seconds limit) {
  bool up = false;
  testkit::WaitUntil(
      [&] {
        platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        up = connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        return up || !server.running();
      },
      limit);
  return up;
}

RunResult RunShell(std::uint32_t uid, const std::string& commandLine, std::chrono::milliseconds limit) {
  return RunAs(uid, {"/bin/sh", "-c", commandLine + " 2>&1"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/"},
               limit);
}

MailServers::MailServers(const fs::path& folder, std::uint16_t pop3Port, std::uint16_t smtpPort)
    : m_folder(folder), m_pop3Port(pop3Port), m_smtpPort(smtpPort) {
  for (const char* program : {"/usr/sbin/dovecot", "/usr/sbin/postfix", "/usr/lib/postfix/sbin/master"}) {
    if (access(program, X_OK) != 0) {
      m_skip = std::string("needs ") + program + " (scripts/deps.sh installs it)";
      return;
    }
  }
  // The servers' own users reach their folders through every parent.
  for (fs::path at = m_folder; at != at.root_path(); at = at.parent_path()) chmod(at.c_str(), 0755);
  StartDovecot();
  if (m_skip.empty() && m_failure.empty()) StartPostfix();
}

MailServers::~MailServers() {
  if (m_postfix) m_postfix->Stop();
  if (m_dovecot) m_dovecot->Stop();
}

void MailServers::StartDovecot() {
  const fs::path root = m_folder / "dovecot";
  const fs::path maildir = root / "mail" / kMailUser / "Maildir";
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
  fs::create_directories(root / "mail" / kRefusedUser / "Maildir");
  fs::create_directories(root / "run");
  fs::create_directories(root / "state");
  int n = 0;
  for (const StoredMessage& message : Mailbox()) {
    Write(maildir / "cur" / ("100000000" + std::to_string(++n) + ".M1P1.test:2,S"), message.file);
  }
  if (!Owned(root / "mail", "nobody", "nogroup")) {
    m_skip = "cannot hand the mailbox to nobody";
    return;
  }
  Write(root / "passwd", std::string(kMailUser) + ":{PLAIN}" + kMailPassword + "\n" + kRefusedUser + ":{PLAIN}" +
                             kRefusedPassword + "\n");
  const std::string r = root.string();
  // Loopback for the proxy's own tests, the origin's address for mail that
  // the filtered user sends through the core (her loopback connections are
  // not filtered).
  const std::string origin = platform::netfilter::testing::kOriginIpv4;
  Write(root / "dovecot.conf",
        "base_dir = " + r + "/run\n"
        "state_dir = " + r + "/state\n"
        "log_path = " + r + "/dovecot.log\n"
        "protocols = pop3\n"
        "listen = 127.0.0.1, " + origin + "\n"
        "ssl = no\n"
        "disable_plaintext_auth = no\n"
        "auth_mechanisms = plain\n"
        "auth_verbose = yes\n"
        "first_valid_uid = 1\n"
        "mail_location = maildir:" + r + "/mail/%u/Maildir\n"
        "pop3_uidl_format = %08Xu%08Xv\n"
        "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + r + "/passwd\n}\n"
        "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" + r + "/mail/%u\n}\n"
        // One login process takes many connections, so that tests may hold
        // hundreds at once (one process each would stop at 100).
        "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1, " + origin + "\n    port = " +
            std::to_string(m_pop3Port) + "\n  }\n  chroot =\n  service_count = 0\n  client_limit = 1000\n}\n"
        "service anvil {\n  chroot =\n}\n");
  m_dovecot = std::make_unique<Background>(0, std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", r + "/dovecot.conf"},
                                           std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                           r + "/dovecot.out", r + "/dovecot.err");
  if (!WaitForListener(m_pop3Port, *m_dovecot)) m_failure = "Dovecot did not start: " + Slurp(root / "dovecot.err") + DovecotLog();
}

void MailServers::StartPostfix() {
  const fs::path root = m_folder / "postfix";
  for (const char* sub : {"conf", "queue", "data", "vmail"}) fs::create_directories(root / sub);
  if (!Owned(root / "vmail", "nobody", "nogroup") || !Owned(root / "data", "postfix", "postfix")) {
    m_skip = "cannot hand Postfix its folders";
    return;
  }
  const std::string r = root.string();
  // Loopback for the proxy's own tests, the origin's address for mail that
  // the filtered user sends through the core (her loopback connections are
  // not filtered).
  const std::string origin = platform::netfilter::testing::kOriginIpv4;
  Write(root / "conf" / "main.cf",
        "compatibility_level = 3.6\n"
        "queue_directory = " + r + "/queue\n"
        "data_directory = " + r + "/data\n"
        "mail_owner = postfix\n"
        "setgid_group = postdrop\n"
        "inet_interfaces = 127.0.0.1, " + origin + "\n"
        "inet_protocols = ipv4\n"
        "myhostname = mx.test\n"
        "mydestination =\n"
        "mynetworks = 127.0.0.0/8, " + origin + "/32\n"
        "alias_maps =\n"
        "alias_database =\n"
        "maillog_file_prefixes = " + r + "\n"
        "maillog_file = " + r + "/maillog\n"
        "virtual_mailbox_domains = x.test\n"
        "virtual_mailbox_base = " + r + "/vmail\n"
        "virtual_mailbox_maps = inline:{ friend@x.test=friend/, stranger@x.test=stranger/ }\n"
        "virtual_uid_maps = static:65534\n"
        "virtual_gid_maps = static:65534\n"
        "virtual_minimum_uid = 1\n"
        "smtpd_relay_restrictions = permit_mynetworks, reject\n"
        "biff = no\n");
  Write(root / "conf" / "master.cf",
        "127.0.0.1:" + std::to_string(m_smtpPort) + " inet n - n - - smtpd\n" +
        origin + ":" + std::to_string(m_smtpPort) + " inet n - n - - smtpd\n"
        "pickup unix n - n 60 1 pickup\n"
        "cleanup unix n - n - 0 cleanup\n"
        "qmgr unix n - n 300 1 qmgr\n"
        "rewrite unix - - n - - trivial-rewrite\n"
        "bounce unix - - n - 0 bounce\n"
        "defer unix - - n - 0 bounce\n"
        "trace unix - - n - 0 bounce\n"
        "verify unix - - n - 1 verify\n"
        "flush unix n - n 1000? 0 flush\n"
        "proxymap unix - - n - - proxymap\n"
        "smtp unix - - n - - smtp\n"
        "relay unix - - n - - smtp\n"
        "showq unix n - n - - showq\n"
        "error unix - - n - - error\n"
        "retry unix - - n - - error\n"
        "discard unix - - n - - discard\n"
        "local unix - n n - - local\n"
        "virtual unix - n n - - virtual\n"
        "anvil unix - - n - 1 anvil\n"
        "scache unix - - n - 1 scache\n"
        "postlog unix-dgram n - n - 1 postlogd\n");
  // "check" makes the queue's folders; the master then runs in the
  // foreground as our child. The check runs a script that walks Postfix's
  // folders with find and postconf, some ten seconds on a quiet machine, so
  // its bound only keeps a hung check from hanging the test. Postfix writes
  // its complaints to its log, not to an output that is not a terminal: a
  // failure quotes both.
  const auto checkLimit = std::chrono::minutes(4);
  const RunResult check = RunShell(0, "/usr/sbin/postfix -c " + r + "/conf check", checkLimit);
  if (check.exitCode != 0) {
    m_failure = "postfix check failed (" +
                (check.exitCode < 0 ? "killed or did not end within " + std::to_string(checkLimit.count()) + " min"
                                    : "exit code " + std::to_string(check.exitCode)) +
                "); its output: \"" + check.output + "\"; Postfix's log: \"" + PostfixLog() + "\"";
    return;
  }
  m_postfix = std::make_unique<Background>(
      0, std::vector<std::string>{"/usr/lib/postfix/sbin/master", "-c", r + "/conf", "-d"},
      std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, r + "/master.out", r + "/master.err");
  if (!WaitForListener(m_smtpPort, *m_postfix)) m_failure = "Postfix did not start: " + Slurp(root / "master.err") + PostfixLog();
}

std::string MailServers::DovecotLog() const { return Slurp(m_folder / "dovecot" / "dovecot.log"); }

std::string MailServers::PostfixLog() const { return Slurp(m_folder / "postfix" / "maillog"); }

bool MailServers::WaitForPostfixLog(const std::string& text, std::chrono::milliseconds limit) const {
  return testkit::WaitUntil([&] { return PostfixLog().find(text) != std::string::npos; }, limit);
}

std::vector<std::string> MailServers::Delivered(const std::string& localPart) const {
  std::vector<fs::path> files;
  const fs::path box = m_folder / "postfix" / "vmail" / localPart / "new";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(box, error)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> messages;
  for (const fs::path& file : files) messages.push_back(Slurp(file));
  return messages;
}

}  // namespace e2e
