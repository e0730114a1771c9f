#include "platform/pipe/pipe_result.h"

namespace platform::pipe {

DWORD ToWin32Error(PipeResult result) {
  switch (result) {
    case PipeResult::Ok: return ERROR_SUCCESS;
    case PipeResult::InvalidName: return ERROR_INVALID_NAME;
    case PipeResult::PathTooLong: return ERROR_FILENAME_EXCED_RANGE;
    case PipeResult::NoServer: return ERROR_FILE_NOT_FOUND;
    case PipeResult::Busy: return ERROR_PIPE_BUSY;
    case PipeResult::AccessDenied: return ERROR_ACCESS_DENIED;
    case PipeResult::TimedOut: return ERROR_SEM_TIMEOUT;
    case PipeResult::Cancelled: return ERROR_OPERATION_ABORTED;
    case PipeResult::PeerClosed: return ERROR_BROKEN_PIPE;
    case PipeResult::TooLarge: return ERROR_MESSAGE_EXCEEDS_MAX_SIZE;
    case PipeResult::NotConnected: return ERROR_PIPE_NOT_CONNECTED;
    case PipeResult::IoError: return ERROR_GEN_FAILURE;
  }
  return ERROR_GEN_FAILURE;
}

const char* PipeResultName(PipeResult result) {
  switch (result) {
    case PipeResult::Ok: return "Ok";
    case PipeResult::InvalidName: return "InvalidName";
    case PipeResult::PathTooLong: return "PathTooLong";
    case PipeResult::NoServer: return "NoServer";
    case PipeResult::Busy: return "Busy";
    case PipeResult::AccessDenied: return "AccessDenied";
    case PipeResult::TimedOut: return "TimedOut";
    case PipeResult::Cancelled: return "Cancelled";
    case PipeResult::PeerClosed: return "PeerClosed";
    case PipeResult::TooLarge: return "TooLarge";
    case PipeResult::NotConnected: return "NotConnected";
    case PipeResult::IoError: return "IoError";
  }
  return "Unknown";
}

}  // namespace platform::pipe
