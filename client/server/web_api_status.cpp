#include "client/server/web_api_status.h"

namespace client::server {

const char* WebApiStatusName(std::int32_t status) {
  switch (status) {
    case WAPI_Success: return "WAPI_Success";
    case WAPI_Fail_General: return "WAPI_Fail_General";
    case WAPI_Fail_Blackout: return "WAPI_Fail_Blackout";
    case WAPI_Fail_TimeBankEmpty: return "WAPI_Fail_TimeBankEmpty";
    case WAPI_Fail_EmptyReply: return "WAPI_Fail_EmptyReply";
    case WAPI_Fail_Integrity: return "WAPI_Fail_Integrity";
    case WAPI_Fail_ExportControl: return "WAPI_Fail_ExportControl";
    default: return "?";
  }
}

}  // namespace client::server
