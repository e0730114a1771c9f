// The steps that put the earlier product's settings back to their defaults
// through its configuration server. Each step gets its own configuration
// object, writes a default only where the current value differs (the
// time-limit grid is always written), commits with Apply and logs; a
// negative result counts as a failed step. No step stops the others.
#pragma once

#include "platform/base/win_types.h"
#include "resettool/file_log.h"

namespace resettool {

// Items of the global settings object (server item 100).
inline constexpr LONG kItemGlobalSettings = 100;
inline constexpr LONG kItemUsers = 102;
inline constexpr LONG kItemAllowedSites = 103;
inline constexpr LONG kItemBlockedSites = 104;
inline constexpr LONG kItemOverrideKeywords = 108;
inline constexpr LONG kItemGlobalImageAnalysis = 203;
inline constexpr LONG kItemKeywordFiltering = 205;
inline constexpr LONG kItemAdultImageAnalysis = 209;
inline constexpr LONG kItemSafeSearchAge = 211;
// Items of a user object.
inline constexpr LONG kUserName = 200;
inline constexpr LONG kUserAge = 203;
inline constexpr LONG kUserRestrictToAllowed = 208;
inline constexpr LONG kUserTimeLimits = 210;
inline constexpr LONG kUserImageAnalysis = 308;
inline constexpr LONG kUserSafeSearch = 310;
inline constexpr LONG kUserProtected = 315;
inline constexpr LONG kUserDefaultAge = 5;
inline constexpr LONG kDaysPerWeek = 7;
inline constexpr LONG kSlotsPerDay = 288;

// Secure values under HKLM, named by item number, holding decimal text.
inline constexpr const wchar_t* kOemDefaultsKey =
    L"Software\\Norvane\\oeminfo\\customizaton\\{7EB483B0-414C-4B45-A46C-CF4620531F8F}";

bool ReadOEMCustomizationValue(CNvLog* log, LONG item, LONG* value);
LONG GetFeatureDefaultValue(CNvLog* log, LONG item);

HRESULT SetDefaultsForUsers(CNvLog* log);
HRESULT SetDefaultFlag(CNvLog* log, LONG item);
HRESULT SetDefaultSafeSearchAge(CNvLog* log);
HRESULT RemoveList(CNvLog* log, LONG item);
HRESULT CorvelSetUsersAsUnprotected(CNvLog* log);

// Picks the road by the product's major version and runs it: 0 when every
// step succeeded, else 1.
int ResetParentalControlsConfigurationToDefault(CNvLog* log);

}  // namespace resettool
