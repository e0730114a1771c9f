#include "sockfilter/core/connect_decision.h"

#include <charconv>

#include "common/loader/module_names.h"
#include "platform/text/ascii_case.h"
#include "platform/text/codec.h"

namespace sockfilter {
namespace {

// Separates the fields of "AR:" and, before the description, of "AB:".
constexpr wchar_t kReportSeparator = L'\u00FF';
constexpr wchar_t kDescriptionMark = L'\u00F0';

bool ReadNumber(std::wstring_view text, std::uint32_t limit, std::uint32_t& out) {
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - L'0');
  }
  if (value > limit) return false;
  out = value;
  return true;
}

}  // namespace

Destination Destination::Ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  Destination out;
  out.address[0] = a;
  out.address[1] = b;
  out.address[2] = c;
  out.address[3] = d;
  out.port = port;
  return out;
}

Destination Unmapped(const Destination& destination) {
  const auto& a = destination.address;
  if (destination.family != Destination::Family::Ipv6) return destination;
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return destination;
  }
  if (a[10] != 0xFF || a[11] != 0xFF) return destination;
  return Destination::Ipv4(a[12], a[13], a[14], a[15], destination.port);
}

bool IsLoopback(const Destination& destination) {
  const Destination plain = Unmapped(destination);
  const auto& a = plain.address;
  if (plain.family == Destination::Family::Ipv4) return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
  for (int i = 0; i < 15; ++i) {
    if (a[i] != 0) return false;
  }
  return a[15] == 1 || a[15] == 0;
}

namespace {

// The questions of one connect: once one goes unanswered the client is not
// waited for again, and every later one fails at once.
class ConnectQuestions final : public ClientQuestions {
 public:
  explicit ConnectQuestions(ClientQuestions& client) : m_client(client) {}
  RequestResult MakeRequest(std::wstring_view text, std::wstring& reply) override {
    reply.clear();
    if (m_silent) return RequestResult::NoReply;
    const RequestResult result = m_client.MakeRequest(text, reply);
    m_silent = result != RequestResult::Answered;
    return result;
  }
  bool Reachable() override {
    if (!m_silent && !m_client.Reachable()) m_silent = true;
    return !m_silent;
  }
  bool Silent() const { return m_silent; }

 private:
  ClientQuestions& m_client;
  bool m_silent = false;
};

}  // namespace

std::wstring Ipv4Text(const Destination& destination) {
  const auto& a = destination.address;
  return std::to_wstring(a[0]) + L"." + std::to_wstring(a[1]) + L"." + std::to_wstring(a[2]) + L"." +
         std::to_wstring(a[3]) + L":" + std::to_wstring(destination.port);
}

bool ParseIpv4Text(std::wstring_view text, Destination& out) {
  Destination parsed = out;
  parsed.family = Destination::Family::Ipv4;
  const std::size_t colon = text.find(L':');
  std::wstring_view address = text.substr(0, colon);
  if (colon != std::wstring_view::npos) {
    std::uint32_t port = 0;
    if (!ReadNumber(text.substr(colon + 1), 0xFFFF, port)) return false;
    parsed.port = static_cast<std::uint16_t>(port);
  }
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = address.find(L'.');
    if ((part < 3) == (dot == std::wstring_view::npos)) return false;
    std::uint32_t value = 0;
    if (!ReadNumber(address.substr(0, dot), 255, value)) return false;
    parsed.address[part] = static_cast<std::uint8_t>(value);
    address = dot == std::wstring_view::npos ? std::wstring_view() : address.substr(dot + 1);
  }
  out = parsed;
  return true;
}

std::wstring ApplicationReport(std::wstring_view description, std::wstring_view path, std::uint16_t port) {
  std::wstring text = L"AR:";
  text.append(description);
  text += kReportSeparator;
  text.append(path);
  text += kReportSeparator;
  text += std::to_wstring(port);
  return text;
}

std::wstring BlockQuestion(std::uint16_t port, std::wstring_view fileName, std::wstring_view description) {
  std::wstring text = L"AB:" + std::to_wstring(port) + L",";
  text.append(fileName);
  if (!description.empty()) {
    text += kDescriptionMark;
    text.append(description);
  }
  return text;
}

bool ConnectionControl::IsSuiteProgram() const { return m_facts.rootOwnedProgram && IsSuiteProgramPath(m_facts.path); }

bool ConnectionControl::ReportApplication(ClientQuestions& client, std::uint16_t port) {
  if (IsSuiteProgram()) return true;
  std::wstring reply;
  return client.MakeRequest(ApplicationReport(platform::text::Utf8ToWide(m_facts.Description()),
                                              platform::text::Utf8ToWide(m_facts.path), port),
                            reply) == RequestResult::Answered;
}

bool ConnectionControl::AskBlockApplication(ClientQuestions& client, std::uint16_t port) {
  std::wstring reply;
  const RequestResult result = client.MakeRequest(
      BlockQuestion(port, platform::text::Utf8ToWide(m_facts.fileName), platform::text::Utf8ToWide(m_facts.Description())),
      reply);
  if (result != RequestResult::Answered) return true;
  return reply.size() > 3 && reply[3] == L'Y';
}

bool ConnectionControl::ShouldBlockConnection(ClientQuestions& client, const Destination& destination) {
  // A client out of reach lets nothing through (the bare rule lets all
  // through, which would hand the filter's switch to the member: she ends
  // her own client). One that took the report and did not answer is not
  // asked the block question too.
  if (!client.Reachable()) return true;
  if (!ReportApplication(client, destination.port)) return true;
  return AskBlockApplication(client, destination.port);
}

bool ConnectionControl::ShouldRedirectSslSearch(ClientQuestions& client, const Destination& destination,
                                                Destination& redirect) {
  std::wstring reply;
  if (client.MakeRequest(L"PX:checkforsslsearch " + Ipv4Text(destination), reply) != RequestResult::Answered) {
    return false;
  }
  if (reply.find(L"PX:Y") == std::wstring::npos || reply.size() < 5) return false;
  std::wstring_view address = std::wstring_view(reply).substr(5);
  address = address.substr(0, address.find(L'!'));
  redirect = destination;
  return ParseIpv4Text(address, redirect);
}

bool ConnectionControl::IsMailClientMonitored(ClientQuestions& client) {
  std::wstring reply;
  if (client.MakeRequest(L"EM:?", reply) == RequestResult::Answered) {
    const std::wstring_view state = std::wstring_view(reply).substr(0, reply.find(L'!'));
    if (state.size() >= 4 && platform::text::EqualsNoCase(state, std::wstring_view(L"EM:N"))) return false;
  }
  // The suite's own mail proxy program is never sent to itself, but only
  // root's file counts as that: any program can be given its name.
  const std::wstring fileName = platform::text::Utf8ToWide(m_facts.fileName);
  if (m_facts.rootOwnedProgram &&
      platform::text::EqualsNoCase(std::wstring_view(fileName), common::loader::PlatformFileName(L"Pelmora.exe"))) {
    return false;
  }
  if (!m_mail.emailPrograms) return false;
  for (const std::wstring& program : m_mail.emailPrograms()) {
    if (platform::text::EqualsNoCase(std::wstring_view(fileName), std::wstring_view(program))) return true;
  }
  return false;
}

ConnectDecision ConnectionControl::OnSocketConnect(const Destination& asked, bool linkSocket) {
  ConnectDecision decision;
  // An IPv4-mapped address is the IPv4 destination it reaches: decided,
  // and its mail sent to the proxy, as that one.
  const Destination destination = Unmapped(asked);
  if (linkSocket || IsLoopback(destination)) return decision;
  decision.verdict = ConnectVerdict::Refuse;
  if (m_mediaPlayerRefused) return decision;
  ConnectQuestions client(m_client);
  if (ShouldBlockConnection(client, destination)) {
    decision.unanswered = client.Silent();
    if (!client.Silent() && m_facts.Description().find("iTunes") != std::string::npos) m_mediaPlayerRefused = true;
    return decision;
  }
  decision.verdict = ConnectVerdict::Pass;
  if (destination.family == Destination::Family::Ipv4 &&
      (destination.port == kPop3ServerPort || destination.port == kSmtpServerPort) &&
      IsMailClientMonitored(client)) {
    const MailProxyPorts ports = m_mail.proxyPorts ? m_mail.proxyPorts() : MailProxyPorts{};
    const std::uint16_t port = destination.port == kPop3ServerPort ? ports.pop3 : ports.smtp;
    // Without a proxy of the user's the mail must not pass unchecked, and
    // no port of a guess may get it: any program could listen there.
    decision.verdict = port == 0 ? ConnectVerdict::Refuse : ConnectVerdict::RedirectMail;
    decision.redirect = Destination::Ipv4(127, 0, 0, 1, port);
  } else if (destination.family == Destination::Family::Ipv4 && destination.port == 443 &&
             ShouldRedirectSslSearch(client, destination, decision.redirect)) {
    decision.verdict = ConnectVerdict::Redirect;
  }
  // A question of this connect that went unanswered: nothing of it holds.
  if (client.Silent()) {
    decision.verdict = ConnectVerdict::Refuse;
    decision.unanswered = true;
  }
  return decision;
}

}  // namespace sockfilter
