// One request of the core's request pipe as it arrives: an XML document whose
// root element names the kind. Parsing is kept apart from carrying out, so
// that what outside input can reach is one small function.
//
//   <content-filter command="..." usersid="..." argument1="..."/>
//   <registry><set-value base-key="hklm" path="..." value-name="..."
//             value="..." type="string|dword"/></registry>
//   <ap command="StartAccessProtection|StopAccessProtection"/>
//   <admin command="SetAdministrator" user="..." secret="<password digest>"/>
//   <admin command="VerifyAdministrator" user="..." secret="<password>"/>
//   <admin command="VerifyAccessCode" secret="<access code>"/>
//
// The text is outside input reaching root: it is parsed with no DTD, no
// entities and no network (platform/xml), and a text longer than
// kMaxRequestChars is not parsed at all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core::service {

inline constexpr std::size_t kMaxRequestChars = 16 * 1024;

enum class CoreRequestKind {
  Malformed,         // not well-formed XML, a DOCTYPE, or too long
  ContentFilter,     // root "content-filter"
  Registry,          // root "registry"
  AccessProtection,  // root "ap"
  Admin,             // root "admin"
  Other,             // well-formed, another root name
};

struct CoreRequest {
  CoreRequestKind kind = CoreRequestKind::Malformed;
  // content-filter, ap and admin; a missing attribute reads as empty text.
  std::wstring command;
  // admin: the administrator's name and the password or its digest.
  std::wstring user;
  std::wstring secret;
  std::wstring userSid;
  std::wstring argument1;
  // registry: the first child element's name (empty when there is none) and
  // its attributes.
  std::wstring operation;
  std::wstring baseKey;
  std::wstring path;
  std::wstring valueName;
  std::wstring value;
  std::wstring type;
};

// Names compare exactly, as the senders write them.
CoreRequest ParseCoreRequest(std::wstring_view text);

}  // namespace core::service
