// The result of every web-service command.
#pragma once

#include <cstdint>

namespace client::server {

enum WebApiStatus : std::int32_t {
  WAPI_Success = 0,             // the reply passed its check and "|response|" begins with "+"
  WAPI_Fail_General = 1,        // the reply passed its check; any other response
  WAPI_Fail_Blackout = 2,       // login only: "-555"
  WAPI_Fail_TimeBankEmpty = 3,  // login only: "-556"
  WAPI_Fail_EmptyReply = 4,     // nothing could be sent or received
  WAPI_Fail_Integrity = 5,      // the reply was not made for this request
  WAPI_Fail_ExportControl = 6,  // login only: "-599"
};

// "WAPI_Success", ... for printing; "?" for other values.
const char* WebApiStatusName(std::int32_t status);

}  // namespace client::server
