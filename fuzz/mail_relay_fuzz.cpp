// The mail relays fed arbitrary bytes from both sides: the first byte picks
// POP3 or SMTP and how the user's client answers; the rest, split at the
// first NUL, is what the mail client sends and what the server sends, each
// cut into chunks at every 0x01 byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/service/mail/pop3_relay.h"
#include "core/service/mail/smtp_relay.h"
#include "core/service/mail/testing/scripted_mail_peers.h"

namespace {

using namespace core::service::mail;
using testing::ScriptedPeer;

std::vector<std::string> Chunks(const std::string& text) {
  std::vector<std::string> chunks;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t cut = text.find('\x01', at);
    const std::size_t end = cut == std::string::npos ? text.size() : cut;
    if (end > at) chunks.push_back(text.substr(at, end - at));
    if (cut == std::string::npos) break;
    at = cut + 1;
  }
  return chunks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = rest.find('\0');
  const std::string client = rest.substr(0, split);
  const std::string server = split == std::string::npos ? std::string() : rest.substr(split + 1);

  auto timeline = std::make_shared<testing::Timeline>();
  auto serverPeer =
      std::make_unique<ScriptedPeer>(timeline, "server", std::vector<ScriptedPeer::Step>{{"", Chunks(server)}});
  testing::ScriptedConnector connector(std::move(serverPeer));
  auto clientPeer =
      std::make_unique<ScriptedPeer>(timeline, "client", std::vector<ScriptedPeer::Step>{{"", Chunks(client)}});
  // Bit 1: block every account; bit 2: block every correspondent.
  testing::ScriptedMailQuestions questions(selector & 2 ? std::set<std::string>{"*"} : std::set<std::string>{},
                                           selector & 4 ? std::vector<std::string>{""} : std::vector<std::string>{});
  const platform::tcp::Destination destination{"192.0.2.1", 110};
  if (selector & 1) {
    CSMTPSocketThread relay(std::move(clientPeer), questions, connector, destination);
    relay.Run();
  } else {
    CPOP3SocketThread relay(std::move(clientPeer), questions, connector, destination);
    relay.Run();
  }
  return 0;
}
