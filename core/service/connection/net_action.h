// The core's verdict codes (NetAction) and the classification of a
// connection record (ConnectionRecordType), with the names the debug log
// shows for them. Both are signed 32-bit values; a record may carry any
// value, named or not.
#pragma once

#include <cstdint>

namespace core::service {

enum NetAction : std::int32_t {
  NetAction_None = 1000,            // nothing decided yet; a new record's value
  NetAction_Allow = 999,            // let the connection or chunk pass
  NetAction_BlockAndReset = 998,    // block and reset the connection
  NetAction_Redirect = 997,         // chunk: replace by the record's stream; connect: redirect
  NetAction_Absorb = 996,           // swallow the chunk or connection without a reset
  NetAction_Error = 995,            // the decision failed; handled as block and reset
  NetAction_Continue = 994,         // a filter stage found nothing; never a record's final verdict
  NetAction_Terminate = 993,        // sticky: every later callback blocks and resets
  NetAction_Whitelist = 992,        // sticky: every later callback allows
};

enum ConnectionRecordType : std::int32_t {
  CR_SocketNotKnown = 0,
  CR_WebRequest = 1,           // redirect stream or block of a web request
  CR_PacketFilter = 2,         // a packet rule or protocol watch decided
  CR_Monitor = 3,
  CR_ProtocolNotLoggedIn = 4,  // protocol blocked without the client's answer
  CR_SafeSearch = 5,           // safe-search redirect stream
  CR_SSLSearch = 6,            // SSL search sent to the non-SSL host
  CR_HttpPOST = 7,
  CR_MailProxyRedirect = 8,    // sent to the user's local mail proxy (dumped as "CR_Unknown")
  CR_NotClassified = 9,        // a new record's value (dumped as "CR_Unknown")
};

// "CR_SocketNotKnown" .. "CR_HttpPOST" for 0..7; "CR_Unknown" for any other
// value.
const wchar_t* ConnectionRecordTypeName(std::int32_t type);

// "NetAction_None" .. "NetAction_Error" for 1000..995; empty text for any
// other value (Continue, Terminate and Whitelist have no dump name).
const wchar_t* NetActionName(std::int32_t action);

}  // namespace core::service
