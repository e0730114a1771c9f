#include "core/service/connection/net_action.h"

#include <iterator>

namespace core::service {

const wchar_t* ConnectionRecordTypeName(std::int32_t type) {
  static constexpr const wchar_t* kNames[] = {
      L"CR_SocketNotKnown", L"CR_WebRequest",  L"CR_PacketFilter", L"CR_Monitor",
      L"CR_ProtocolNotLoggedIn", L"CR_SafeSearch", L"CR_SSLSearch", L"CR_HttpPOST",
  };
  if (type < 0 || type >= static_cast<std::int32_t>(std::size(kNames))) return L"CR_Unknown";
  return kNames[type];
}

const wchar_t* NetActionName(std::int32_t action) {
  switch (action) {
    case NetAction_None:
      return L"NetAction_None";
    case NetAction_Allow:
      return L"NetAction_Allow";
    case NetAction_BlockAndReset:
      return L"NetAction_BlockAndReset";
    case NetAction_Redirect:
      return L"NetAction_Redirect";
    case NetAction_Absorb:
      return L"NetAction_Absorb";
    case NetAction_Error:
      return L"NetAction_Error";
    default:
      return L"";
  }
}

}  // namespace core::service
