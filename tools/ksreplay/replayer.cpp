#include "tools/ksreplay/replayer.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "core/service/connection/stream_buffer.h"
#include "platform/text/codec.h"

namespace ksreplay {
namespace {

using namespace core::service;

std::string Utf8(const std::wstring& text) { return platform::text::WideToUtf8(text); }

const char* StepVerb(StepKind kind) {
  switch (kind) {
    case StepKind::Connect: return "connect";
    case StepKind::Accept: return "accept";
    case StepKind::Redirect: return "redirect";
    case StepKind::Out: return "out";
    case StepKind::In: return "in";
    case StepKind::Close: return "close";
    case StepKind::Refresh: return "refresh";
    case StepKind::Flags: return "flags";
    case StepKind::CertName: return "certname";
    case StepKind::Set: return "set";
  }
  return "?";
}

}  // namespace

std::string NetActionText(std::int32_t action) {
  switch (action) {
    case NetAction_None: return "NetAction_None";
    case NetAction_Allow: return "NetAction_Allow";
    case NetAction_BlockAndReset: return "NetAction_BlockAndReset";
    case NetAction_Redirect: return "NetAction_Redirect";
    case NetAction_Absorb: return "NetAction_Absorb";
    case NetAction_Error: return "NetAction_Error";
    case NetAction_Continue: return "NetAction_Continue";
    case NetAction_Terminate: return "NetAction_Terminate";
    case NetAction_Whitelist: return "NetAction_Whitelist";
  }
  return "NetAction(" + std::to_string(action) + ")";
}

std::string EscapeBytes(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
    }
  }
  return out;
}

std::string EscapeText(std::wstring_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (wchar_t c : text) {
    const auto code = static_cast<std::uint32_t>(c);
    if (code < 0x80) {
      out += EscapeBytes(std::string(1, static_cast<char>(code)));
      continue;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 15];
  }
  return out;
}

void ScriptedNames::Set(const std::wstring& address, const std::wstring& name) {
  std::lock_guard guard(m_lock);
  m_names[address] = name;
}

std::optional<std::wstring> ScriptedNames::Get(const std::wstring& address) const {
  std::lock_guard guard(m_lock);
  const auto found = m_names.find(address);
  if (found == m_names.end()) return std::nullopt;
  return found->second;
}

Replayer::Replayer(CFilter& filter, ScriptedNames& names, std::filesystem::path folder)
    : m_filter(filter), m_names(names), m_folder(std::move(folder)) {}

bool Replayer::Run(const std::vector<Step>& steps, std::ostream& out) {
  bool ok = true;
  for (const Step& step : steps) {
    if (!RunStep(step, out)) ok = false;
  }
  return ok;
}

bool Replayer::RunStep(const Step& step, std::ostream& out) {
  auto error = [&](const std::string& message) {
    out << "error line " << step.line << ": " << message << "\n";
    return false;
  };
  const auto found = m_connections.find(step.id);
  const bool named = step.kind != StepKind::Connect && step.kind != StepKind::Accept &&
                     step.kind != StepKind::Refresh && step.kind != StepKind::Flags &&
                     step.kind != StepKind::CertName && step.kind != StepKind::Set;
  if (named && found == m_connections.end()) return error("unknown connection " + std::to_string(step.id));

  out << StepVerb(step.kind);
  switch (step.kind) {
    case StepKind::Connect:
    case StepKind::Accept: {
      out << " " << step.id << " " << Utf8(step.address) << ":" << step.port;
      auto record = CreateConnectionRecord(step.id, m_filter.UserSid(), step.address, step.port, step.program,
                                           step.pid, step.port == 443, &m_filter);
      m_connections[step.id] = record;
      const NetAction verdict =
          step.kind == StepKind::Connect ? m_filter.ConnectOutbound(*record) : m_filter.ConnectInbound(*record);
      out << " -> " << NetActionText(verdict) << "\n";
      return true;
    }
    case StepKind::Redirect: {
      const ConnectionRecordPtr& record = found->second;
      const NetAction verdict = m_filter.ShouldRedirectConnection(*record);
      out << " " << step.id << " -> " << NetActionText(verdict) << "\n";
      if (verdict == NetAction_Redirect) {
        out << "redirect " << step.id << " to " << Utf8(record->RedirectAddress()) << ":" << record->m_redirectPort
            << " " << Utf8(record->TypeName()) << "\n";
      }
      return true;
    }
    case StepKind::Out:
    case StepKind::In: {
      std::ifstream file(m_folder / step.file, std::ios::binary);
      if (!file) {
        out << "\n";
        return error("cannot read " + step.file);
      }
      std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const CStreamBuffer chunk(std::move(bytes));
      const ConnectionRecordPtr& record = found->second;
      const NetAction verdict =
          step.kind == StepKind::Out ? m_filter.InspectOutbound(*record, chunk) : m_filter.InspectInbound(*record, chunk);
      out << " " << step.id << " " << step.file << " -> " << NetActionText(verdict) << "\n";
      if (verdict == NetAction_Redirect) {
        const std::string stream = record->RedirectStream();
        out << "inject " << step.id << " " << stream.size() << " bytes: " << EscapeBytes(stream) << "\n";
      }
      return true;
    }
    case StepKind::Close:
      out << " " << step.id << "\n";
      m_connections.erase(found);
      return true;
    case StepKind::Refresh:
      out << " -> " << (m_filter.Lists().RefreshUserData() ? "done" : "refused (login prompt waiting)") << "\n";
      return true;
    case StepKind::Flags:
      out << " 0x" << std::hex << step.flags << std::dec << "\n";
      m_filter.SetFeatureFlags(step.flags);
      return true;
    case StepKind::CertName:
      out << " " << Utf8(step.address) << " " << Utf8(step.name) << "\n";
      m_names.Set(step.address, step.name);
      return true;
    case StepKind::Set:
      out << " " << step.setting << " " << step.value << "\n";
      if (step.setting == "locale") m_filter.Answers().SetLocale(step.value);
      if (step.setting == "affid") m_filter.Answers().SetAffID(step.value);
      if (step.setting == "redirecturl") m_filter.Answers().SetRedirectUrl(step.value);
      return true;
  }
  return true;
}

}  // namespace ksreplay
