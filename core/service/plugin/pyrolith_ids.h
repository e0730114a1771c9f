// The ids under which the core registers with the firewall engine: its point
// product, its stream-inspection plug-in (kStreamInspectorPluginId, beside
// the inspector), its one stream policy and the four rules of that policy.
// The engine keeps policies and rules by these ids, so they never change.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

namespace core::service {

// {9181CD33-2825-4A7F-B7C5-84F8D82F3542}
inline constexpr GUID kPointProductClassId = {
    0x9181CD33, 0x2825, 0x4A7F, {0xB7, 0xC5, 0x84, 0xF8, 0xD8, 0x2F, 0x35, 0x42}};
// {83BA9817-B3A0-4E34-ABAD-E5AA303476E9}
inline constexpr GUID kPointProductId = {
    0x83BA9817, 0xB3A0, 0x4E34, {0xAB, 0xAD, 0xE5, 0xAA, 0x30, 0x34, 0x76, 0xE9}};
// {44EEFC7C-A76A-4AF4-ABD9-C933CAB67361}
inline constexpr IID kPolicyManagerIid = {
    0x44EEFC7C, 0xA76A, 0x4AF4, {0xAB, 0xD9, 0xC9, 0x33, 0xCA, 0xB6, 0x73, 0x61}};
// {093B2F6A-4D23-423E-BED5-2010AF4E8909}, of type FW_POLICY_TYPE_STREAM.
inline constexpr GUID kCorePolicyId = {
    0x093B2F6A, 0x4D23, 0x423E, {0xBE, 0xD5, 0x20, 0x10, 0xAF, 0x4E, 0x89, 0x09}};

// {AB77A112-80AF-4523-8C8C-8E0DFDEF370C} "Exclude SVCHOST"
inline constexpr GUID kSvchostRuleId = {
    0xAB77A112, 0x80AF, 0x4523, {0x8C, 0x8C, 0x8E, 0x0D, 0xFD, 0xEF, 0x37, 0x0C}};
// {360CE9D9-AFE3-451E-A05F-57B5F78218A1} "Exclude SMB over NetBIOS"
inline constexpr GUID kNetBiosRuleId = {
    0x360CE9D9, 0xAFE3, 0x451E, {0xA0, 0x5F, 0x57, 0xB5, 0xF7, 0x82, 0x18, 0xA1}};
// {C19600F3-7A93-45DF-B58E-7EFA8C073997} "UserSID Ignore"
inline constexpr GUID kUserSidRuleId = {
    0xC19600F3, 0x7A93, 0x45DF, {0xB5, 0x8E, 0x7E, 0xFA, 0x8C, 0x07, 0x39, 0x97}};
// {7B0450EE-6316-4E01-A1DE-DD7835E715DC} "BKWCoreService"
inline constexpr GUID kCoreServiceRuleId = {
    0x7B0450EE, 0x6316, 0x4E01, {0xA1, 0xDE, 0xDD, 0x78, 0x35, 0xE7, 0x15, 0xDC}};

// The value the core passes with every rule action and asks notifications
// with; the engine takes it as the bound of a pending decision in seconds.
inline constexpr std::uint32_t kRuleDecisionValue = 30;

}  // namespace core::service
