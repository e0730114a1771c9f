// Real mail servers for the mail proxy's tests: Dovecot serving POP3 and
// Postfix serving SMTP on loopback and on the origin's address
// (platform/netfilter/testing/netns_testing.h), each started from configuration files of
// its own in a scratch folder (never the machine's), inside the test
// program's private network namespace, and stopped with it.
//
// Dovecot knows the accounts kMailUser and kRefusedUser; kMailUser's mailbox
// holds the messages of Mailbox(). Postfix accepts mail for the addresses
// of domain x.test from 127.0.0.1 and the origin's address and delivers it to maildirs of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/tcp/tcp_stream.h"
#include "tests/e2e/user_process.h"
#include "tests/testkit/wait_until.h"

namespace e2e {

inline constexpr const char* kMailUser = "kid";
inline constexpr const char* kMailPassword = "kidpw";
inline constexpr const char* kRefusedUser = "alice";
inline constexpr const char* kRefusedPassword = "alicepw";

// A message in kMailUser's mailbox: its file as stored (LF line ends) and
// its sender's address.
struct StoredMessage {
  std::string file;
  std::string sender;
};

// Message 1 is from an approved correspondent; messages 2 to 4 are from a
// stranger (3: the From field folded and a friend's From line in the body;
// 4: the friend's address as the display name).
const std::vector<StoredMessage>& Mailbox();

class MailServers {
 public:
  // Starts both servers in `folder` on the loopback ports given. Skip()
  // says why they cannot run here (a missing package: scripts/deps.sh);
  // Failure() says why one that is installed did not start, which a test
  // reports as its failure.
  MailServers(const std::filesystem::path& folder, std::uint16_t pop3Port, std::uint16_t smtpPort);
  ~MailServers();
  MailServers(const MailServers&) = delete;
  MailServers& operator=(const MailServers&) = delete;

  const std::string& Skip() const { return m_skip; }
  const std::string& Failure() const { return m_failure; }
  std::uint16_t Pop3Port() const { return m_pop3Port; }
  std::uint16_t SmtpPort() const { return m_smtpPort; }
  std::string DovecotLog() const;
  std::string PostfixLog() const;
  // Waits (bounded) until Postfix's log holds `text`.
  bool WaitForPostfixLog(const std::string& text, std::chrono::milliseconds limit = testkit::kWaitLimit) const;
  // The messages delivered to `localPart`@x.test, oldest first.
  std::vector<std::string> Delivered(const std::string& localPart) const;

 private:
  void StartDovecot();
  void StartPostfix();

  std::filesystem::path m_folder;
  std::uint16_t m_pop3Port;
  std::uint16_t m_smtpPort;
  std::string m_skip;
  std::string m_failure;
  std::unique_ptr<Background> m_dovecot;
  std::unique_ptr<Background> m_postfix;
};

// A mail conversation typed by hand, bytes as they stand (for what no mail
// program sends). Every read gives up after a minute, so a test that goes
// wrong fails rather than hangs.
class MailConversation {
 public:
  explicit MailConversation(std::uint16_t port);
  bool Connected() const { return m_stream.Valid(); }
  void Send(const std::string& bytes) { m_stream.SendAll(bytes); }
  // The next line with its line end; "" once the peer closed.
  std::string Line();
  // The next SMTP reply, every line of it; "" once the peer closed.
  std::string Reply();
  // Everything until the peer closes.
  std::string Rest();

 private:
  platform::tcp::TcpStream m_stream;
  std::string m_buffer;
};

// Waits until something accepts on 127.0.0.1:`port`, or `server` has ended:
// a server that runs is waited for however loaded the machine is (`limit`
// only keeps a server that runs but never listens from hanging the test).
bool WaitForListener(std::uint16_t port, Background& server, std::chrono::seconds limit = std::chrono::minutes(4));

// Runs a shell command line as `uid` with both its outputs captured.
RunResult RunShell(std::uint32_t uid, const std::string& commandLine,
                   std::chrono::milliseconds limit = testkit::kWaitLimit);

// CR LF line ends for LF ones.
std::string WithCrLf(const std::string& text);

}  // namespace e2e
