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

bool IsLoopback(const Destination& destination) {
  const auto& a = destination.address;
  if (destination.family == Destination::Family::Ipv4) return a[0] == 127;
  bool zeros = true;
  for (int i = 0; i < 10; ++i) zeros = zeros && a[i] == 0;
  if (zeros && a[10] == 0xFF && a[11] == 0xFF) return a[12] == 127;
  if (zeros && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0) return a[15] == 1;
  return false;
}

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

bool ConnectionControl::IsSuiteProgram() const {
  // By name only where the file is root's: any program can be given the
  // client's name.
  return m_facts.rootOwnedProgram && IsSuiteProgramPath(m_facts.path);
}

void ConnectionControl::ReportApplication(std::uint16_t port) {
  if (!m_client.Reachable()) return;
  if (IsSuiteProgram()) return;
  std::wstring reply;
  m_client.MakeRequest(ApplicationReport(platform::text::Utf8ToWide(m_facts.Description()),
                                         platform::text::Utf8ToWide(m_facts.path), port),
                       reply);
}

bool ConnectionControl::AskBlockApplication(std::uint16_t port) {
  if (IsSuiteProgram()) return false;
  // A client that cannot be reached lets the program through; one that
  // takes the question and does not answer blocks it.
  if (!m_client.Reachable()) return false;
  std::wstring reply;
  const RequestResult result = m_client.MakeRequest(
      BlockQuestion(port, platform::text::Utf8ToWide(m_facts.fileName), platform::text::Utf8ToWide(m_facts.Description())),
      reply);
  if (result != RequestResult::Answered) return true;
  return reply.size() > 3 && reply[3] == L'Y';
}

bool ConnectionControl::ShouldBlockConnection(const Destination& destination) {
  ReportApplication(destination.port);
  return AskBlockApplication(destination.port);
}

bool ConnectionControl::ShouldRedirectSslSearch(const Destination& destination, Destination& redirect) {
  std::wstring reply;
  if (m_client.MakeRequest(L"PX:checkforsslsearch " + Ipv4Text(destination), reply) != RequestResult::Answered) {
    return false;
  }
  if (reply.find(L"PX:Y") == std::wstring::npos || reply.size() < 5) return false;
  std::wstring_view address = std::wstring_view(reply).substr(5);
  address = address.substr(0, address.find(L'!'));
  redirect = destination;
  return ParseIpv4Text(address, redirect);
}

bool ConnectionControl::IsMailClientMonitored() {
  std::wstring reply;
  if (m_client.MakeRequest(L"EM:?", reply) == RequestResult::Answered) {
    const std::wstring_view state = std::wstring_view(reply).substr(0, reply.find(L'!'));
    if (state.size() >= 4 && platform::text::EqualsNoCase(state, std::wstring_view(L"EM:N"))) return false;
  }
  // An unanswered question leaves it to the list. The suite's own mail
  // proxy program is never sent to itself, but only root's file counts as
  // that: any program can be given its name.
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

ConnectDecision ConnectionControl::OnSocketConnect(const Destination& destination, bool linkSocket) {
  ConnectDecision decision;
  if (linkSocket || IsLoopback(destination)) return decision;
  if (m_mediaPlayerRefused) {
    decision.verdict = ConnectVerdict::Refuse;
    return decision;
  }
  if (ShouldBlockConnection(destination)) {
    if (m_facts.Description().find("iTunes") != std::string::npos) m_mediaPlayerRefused = true;
    decision.verdict = ConnectVerdict::Refuse;
    return decision;
  }
  if (destination.family == Destination::Family::Ipv4 &&
      (destination.port == kPop3ServerPort || destination.port == kSmtpServerPort) && IsMailClientMonitored()) {
    const MailProxyPorts ports = m_mail.proxyPorts ? m_mail.proxyPorts() : MailProxyPorts{};
    const std::uint16_t port = destination.port == kPop3ServerPort ? ports.pop3 : ports.smtp;
    // Without a proxy of the user's the mail must not pass unchecked, and
    // no port of a guess may get it: any program could listen there.
    decision.verdict = port == 0 ? ConnectVerdict::Refuse : ConnectVerdict::RedirectMail;
    decision.redirect = Destination::Ipv4(127, 0, 0, 1, port);
    return decision;
  }
  if (destination.family == Destination::Family::Ipv4 && destination.port == 443 &&
      ShouldRedirectSslSearch(destination, decision.redirect)) {
    decision.verdict = ConnectVerdict::Redirect;
  }
  return decision;
}

}  // namespace sockfilter
