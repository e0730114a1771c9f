// The names and interface ids by which the engine's control library hands
// out its objects. Ids that a point product chooses for itself (its class,
// its product id, its plug-in, its policies and rules) are the product's own
// and not listed here.
#pragma once

#include "platform/base/win_types.h"

namespace NrvFire {

// The control library as the platform-library loader names it, and the
// interface its entry point answers with the IRegisterPointProduct factory.
inline constexpr const wchar_t* kControlLibraryName = L"nrvfwctl.dll";
inline constexpr const char* kRegisterPointProductInterface = "PyrolithRegisterPointProduct3";

// IPyrolithControl::GetPolicyManager.
inline constexpr IID IID_IPolicyManager = {0x44EEFC7C, 0xA76A, 0x4AF4, {0xAB, 0xD9, 0xC9, 0x33, 0xCA, 0xB6, 0x73, 0x61}};
// IPyrolithControl::GetProcessInfoService.
inline constexpr IID IID_IProcessInfoService = {
    0x45303B1B, 0xEB29, 0x42F0, {0x94, 0x04, 0x01, 0xEF, 0x60, 0x0B, 0x85, 0xA5}};
// IPyrolithControl::RegisterUserModePlugin, the sink it hands back.
inline constexpr IID IID_IStreamInspectSink = {
    0x25601108, 0xCD71, 0x44D1, {0x95, 0x39, 0xF3, 0x81, 0x9F, 0x50, 0x0E, 0x43}};

}  // namespace NrvFire
