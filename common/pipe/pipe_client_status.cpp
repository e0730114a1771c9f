#include "common/pipe/pipe_client_status.h"

std::wstring_view PipeClientStatusText(PipeClientStatus status) {
  switch (status) {
    case PipeClientStatus_Success: return L"Success";
    case PipeClientStatus_NoClientStart: return L"NoClientStart";
    case PipeClientStatus_NoSend: return L"NoSend";
    case PipeClientStatus_NoReceive: return L"NoReceive";
    case PipeClientStatus_Pending: return L"Pending";
    case PipeClientStatus_NoProcessed: return L"NoProcessed";
    case PipeClientStatus_InvalidRequest: return L"InvalidRequest";
  }
  return {};
}
