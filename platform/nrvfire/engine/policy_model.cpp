#include "platform/nrvfire/engine/policy_model.h"

namespace platform::nrvfire {

using namespace NrvFire;

bool IsRuleAction(FW_ACTION action) {
  switch (action) {
    case FW_ACTION_ALLOW:
    case FW_ACTION_ASK_POINT_PRODUCT:
    case FW_ACTION_ABSORB:
    case FW_ACTION_BLOCK_PACKET:
    case FW_ACTION_BLOCK_AND_RESET_CONNECTION:
    case FW_ACTION_BLOCK_HOST:
    case FW_ACTION_CONTINUE:
    case FW_ACTION_CALL_PLUGIN:
      return true;
    default:
      return false;
  }
}

bool IsFinalAction(FW_ACTION action) {
  switch (action) {
    case FW_ACTION_ALLOW:
    case FW_ACTION_ABSORB:
    case FW_ACTION_BLOCK_PACKET:
    case FW_ACTION_BLOCK_AND_RESET_CONNECTION:
    case FW_ACTION_BLOCK_HOST:
      return true;
    default:
      return false;
  }
}

std::string ActionName(FW_ACTION action) {
  switch (action) {
    case FW_ACTION_INVALID: return "FW_ACTION_INVALID";
    case FW_ACTION_ALLOW: return "FW_ACTION_ALLOW";
    case FW_ACTION_ASK_POINT_PRODUCT: return "FW_ACTION_ASK_POINT_PRODUCT";
    case FW_ACTION_REDIRECT: return "FW_ACTION_REDIRECT";
    case FW_ACTION_ABSORB: return "FW_ACTION_ABSORB";
    case FW_ACTION_BLOCK_PACKET: return "FW_ACTION_BLOCK_PACKET";
    case FW_ACTION_BLOCK_AND_RESET_CONNECTION: return "FW_ACTION_BLOCK_AND_RESET_CONNECTION";
    case FW_ACTION_BLOCK_HOST: return "FW_ACTION_BLOCK_HOST";
    case FW_ACTION_CONTINUE: return "FW_ACTION_CONTINUE";
    case FW_ACTION_JUMP: return "FW_ACTION_JUMP";
    case FW_ACTION_CALL_PLUGIN: return "FW_ACTION_CALL_PLUGIN";
  }
  return "FW_ACTION_" + std::to_string(static_cast<int>(action));
}

}  // namespace platform::nrvfire
