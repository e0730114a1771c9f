// The one table from a filter's verdict to what the engine is told, used by
// the stream inspector's connect and chunk callbacks alike, with the debug
// log's line for each.
#pragma once

#include <string_view>

#include "core/service/connection/net_action.h"
#include "platform/nrvfire/fw_types.h"

namespace core::service {

struct VerdictAction {
  // FW_ACTION_INVALID: the verdict is carried out by the inspector itself
  // (a redirect: an injection on data, the connection redirect on connect).
  NrvFire::FW_ACTION action;
  // The debug log's line after the action was set, by a connect callback
  // and by a chunk callback (empty for a redirect: the inspector writes
  // its own). The blanks inside are the lines' own.
  std::wstring_view connectTrace;
  std::wstring_view inspectTrace;
};

// Error and block reset the connection; absorb drops what comes; redirect is
// the inspector's own; every other verdict allows.
constexpr VerdictAction EngineActionFor(NetAction verdict) {
  switch (verdict) {
    case NetAction_Error:
    case NetAction_BlockAndReset:
      return {NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION,
              L"[KSD_WSS] CStreamInspector::Connect() - pIo->GetActionHandler()->SetAction()  "
              L"NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION",
              L"[KSD_WSS]  CStreamInspector::Inspect() - pIo->GetActionHandler()->SetAction() -  "
              L"FW_ACTION_BLOCK_AND_RESET_CONNECTION"};
    case NetAction_Absorb:
      return {NrvFire::FW_ACTION_ABSORB,
              L"[KSD_WSS] CStreamInspector::Connect() - pIo->GetActionHandler()->SetAction()  NrvFire::FW_ACTION_ABSORB",
              L"[KSD_WSS] CStreamInspector::Inspect() - pIo->GetActionHandler()->SetAction() -  FW_ACTION_ABSORB"};
    case NetAction_Redirect:
      return {NrvFire::FW_ACTION_INVALID, L"", L""};
    default:
      return {NrvFire::FW_ACTION_ALLOW,
              L"[KSD_WSS] CStreamInspector::Connect() - pIo->GetActionHandler()->SetAction()  NrvFire::FW_ACTION_ALLOW",
              L"[KSD_WSS]  CStreamInspector::Inspect() - pIo->GetActionHandler()->SetAction() -   "
              L"NrvFire::FW_ACTION_ALLOW"};
  }
}

}  // namespace core::service
