#include "resettool/reset_steps.h"

#include <cstdlib>
#include <string>

#include "platform/text/codec.h"
#include "resettool/com_types.h"
#include "resettool/config_access.h"
#include "resettool/nv_reg_key.h"
#include "resettool/secure_record.h"

namespace resettool {
namespace {

// A getter of the per-user steps failed: anything but S_OK, or a result
// with any of its low 17 bits set.
bool GetFailed(HRESULT hr, LONG result) { return hr != S_OK || (result & 0x1FFFF) != 0; }

bool IsTrue(const VARIANT& value) { return value.boolVal == VARIANT_TRUE; }

VARIANT BoolVariant(bool state) {
  VARIANT value;
  value.vt = VT_BOOL;
  value.boolVal = state ? VARIANT_TRUE : VARIANT_FALSE;
  return value;
}

VARIANT IntVariant(LONG number) {
  VARIANT value;
  value.vt = VT_I4;
  value.lVal = number;
  return value;
}

// The interface `iid` of the object a VARIANT carries; null when it carries
// none or the object does not answer.
template <typename T>
HRESULT QueryFromVariant(const VARIANT& value, const IID& iid, ComPtr<T>* out) {
  if ((value.vt != VT_UNKNOWN && value.vt != VT_DISPATCH) || value.punkVal == nullptr) return E_NOINTERFACE;
  return value.punkVal->QueryInterface(iid, out->OutVoid());
}

// A write whose failure the server reported only through its result would
// read as success; the step's result must say it failed.
HRESULT FailedWriteResult(HRESULT hr) { return hr < 0 ? hr : E_FAIL; }

std::string NameOf(const VARIANT& value) {
  if (value.vt != VT_BSTR || value.bstrVal == nullptr) return std::string();
  return platform::text::WideToCp1252(value.bstrVal);
}

// Runs `perUser` for every user object of the users collection; the
// configuration result, or the users query's result when it failed.
template <typename PerUser>
HRESULT ForEachUser(CNvLog* log, HRESULT* running, PerUser perUser) {
  ComPtr<IConfigServer> config;
  *running = GetConfig(log, config.Out());
  if (*running < 0) return *running;
  if (!config) return *running = E_FAIL;
  ScopedVariant users;
  LONG result = 0;
  *running = config->GetValue(kItemUsers, &users.value, &result);
  if (ComCallFailed(*running, result)) return *running;
  ComPtr<IConfigCollection> collection;
  if (QueryFromVariant(users.value, IID_IConfigCollection, &collection) < 0 || !collection) return *running;
  ComPtr<IUnknown> enumUnknown;
  if (collection->get__NewEnum(enumUnknown.Out()) < 0 || !enumUnknown) return *running;
  ComPtr<IEnumVARIANT> enumerator;
  if (enumUnknown->QueryInterface(IID_IEnumVARIANT, enumerator.OutVoid()) < 0 || !enumerator) return *running;
  for (;;) {
    ScopedVariant element;
    if (enumerator->Next(1, &element.value, nullptr) != S_OK) break;
    ComPtr<IConfigItem> user;
    if (QueryFromVariant(element.value, IID_IConfigItem, &user) < 0 || !user) continue;
    perUser(user.get());
  }
  return *running;
}

const char* FlagName(LONG item) {
  switch (item) {
    case kItemGlobalImageAnalysis: return "Global Image Analysis";
    case kItemKeywordFiltering: return "Keyword Filtering";
    case kItemAdultImageAnalysis: return "Default Image Analysis for Adults";
    default: return nullptr;
  }
}

const char* ListName(LONG item) {
  switch (item) {
    case kItemAllowedSites: return "Allowed WebSite List";
    case kItemBlockedSites: return "Blocked WebSite List";
    default: return "Override Keywords List";
  }
}

// The global settings object of a fresh configuration object, or null.
bool GetGlobalSettings(CNvLog* log, ComPtr<IConfigServer>* config, ComPtr<IConfigItem>* settings) {
  if (GetConfig(log, config->Out()) < 0 || !*config) return false;
  ScopedVariant value;
  LONG result = 0;
  const HRESULT hr = (*config)->GetValue(kItemGlobalSettings, &value.value, &result);
  if (ComCallFailed(hr, result)) return false;
  return QueryFromVariant(value.value, IID_IConfigItem, settings) >= 0 && *settings;
}

}  // namespace

bool ReadOEMCustomizationValue(CNvLog* log, LONG item, LONG* value) {
  char text[261] = {};
  DWORD type = 0;
  DWORD size = sizeof text - 1;
  const std::wstring name = std::to_wstring(item);
  const LSTATUS status = ReadRegistryValue(HKEY_LOCAL_MACHINE, kOemDefaultsKey, name.c_str(), &type, text, &size,
                                           kNvRegSecure);
  text[260] = '\0';
  if (status != ERROR_SUCCESS) {
    // A value that fails its check is named in the log and never used.
    if (status == static_cast<LSTATUS>(ERROR_INVALID_DATA) || status == static_cast<LSTATUS>(kErrorDecipher)) {
      ZRK_LOG(log, Error, "ReadOEMCustomizationValue",
              "ReadOEMCustomizationValue  - Value of %d is damaged and ignored (err %d) \r\n", item, status);
    }
    return false;
  }
  ZRK_LOG(log, Normal, "ReadOEMCustomizationValue", "ReadOEMCustomizationValue  - Value of %d is %s \r\n", item, text);
  *value = static_cast<LONG>(std::strtol(text, nullptr, 10));
  return true;
}

LONG GetFeatureDefaultValue(CNvLog* log, LONG item) {
  LONG value = 0;
  if (ReadOEMCustomizationValue(log, item, &value)) {
    ZRK_LOG(log, Normal, "GetFeatureDefaultValue",
            "GetFeatureDefaultValue() - OEM default value[%d] for feature [%d] is present \r\n", value, item);
    return value;
  }
  switch (item) {
    case kItemGlobalImageAnalysis:
    case kItemKeywordFiltering: return 1;
    case kItemSafeSearchAge: return 4;
    default: return 0;
  }
}

HRESULT SetDefaultFlag(CNvLog* log, LONG item) {
  const char* name = FlagName(item);
  if (name == nullptr) {
    ZRK_LOG(log, Normal, "SetDefaultFlag", "SetDefaultFlag() - FeatureID [%d] is invalid \r\n", item);
    return S_OK;
  }
  ComPtr<IConfigServer> config;
  ComPtr<IConfigItem> settings;
  if (!GetGlobalSettings(log, &config, &settings)) return S_OK;
  ScopedVariant current;
  LONG result = 0;
  HRESULT hr = settings->GetValue(item, &current.value, &result);
  if (hr < 0) {
    ZRK_LOG(log, Error, "SetDefaultFlag", "SetDefaultFlag() - Error getting %s hr=%08x lResult=%08x", name, hr, result);
    return hr;
  }
  const bool wanted = GetFeatureDefaultValue(log, item) == 1;
  if (IsTrue(current.value) == wanted) return S_OK;
  result = 0;
  hr = settings->SetValue(item, BoolVariant(wanted), &result);
  if (ComCallFailed(hr, result)) {
    ZRK_LOG(log, Error, "SetDefaultFlag", "SetDefaultFlag() - Error applying the default %s - hr=%08x lResult=%08x \r\n",
            name, hr, result);
    return FailedWriteResult(hr);
  }
  LONG applied = 0;
  settings->Apply(&applied);
  ZRK_LOG(log, Normal, "SetDefaultFlag", "SetDefaultFlag() - Default %s[%d] is set successfully \r\n", name,
          wanted ? 1 : 0);
  return S_OK;
}

HRESULT SetDefaultSafeSearchAge(CNvLog* log) {
  if (GetZrkMajorVersion(log) < 11) return S_OK;
  ComPtr<IConfigServer> config;
  ComPtr<IConfigItem> settings;
  if (!GetGlobalSettings(log, &config, &settings)) return S_OK;
  ScopedVariant current;
  LONG result = 0;
  HRESULT hr = settings->GetValue(kItemSafeSearchAge, &current.value, &result);
  if (hr < 0) {
    ZRK_LOG(log, Error, "SetDefaultSafeSearchAge",
            "SetDefaultSafeSearchAge() - Error getting Safe Search Age Threshold hr=%08x lResult=%08x", hr, result);
    return hr;
  }
  const LONG wanted = GetFeatureDefaultValue(log, kItemSafeSearchAge);
  if (current.value.lVal == wanted) return S_OK;
  result = 0;
  hr = settings->SetValue(kItemSafeSearchAge, IntVariant(wanted), &result);
  if (ComCallFailed(hr, result)) {
    ZRK_LOG(log, Error, "SetDefaultSafeSearchAge",
            "SetDefaultSafeSearchAge() - Error applying the default Safe Search Age Threshold - hr=%08x lResult=%08x \r\n",
            hr, result);
    return FailedWriteResult(hr);
  }
  LONG applied = 0;
  settings->Apply(&applied);
  ZRK_LOG(log, Normal, "SetDefaultSafeSearchAge",
          "SetDefaultSafeSearchAge() - Default Safe Search Age Threshold[%d] is set successfully \r\n", wanted);
  return S_OK;
}

HRESULT RemoveList(CNvLog* log, LONG item) {
  ComPtr<IConfigServer> config;
  const HRESULT got = GetConfig(log, config.Out());
  if (!config) {
    ZRK_LOG(log, Error, "RemoveList", "Error Getting the Config - hr=%08x \r\n", got);
    return 1;
  }
  if (got < 0) return got;
  const char* name = ListName(item);
  ScopedVariant list;
  LONG result = 0;
  HRESULT hr = config->GetValue(item, &list.value, &result);
  if (ComCallFailed(hr, result)) {
    ZRK_LOG(log, Error, "RemoveList", "RemoveList() - Error getting the %s hr=%08x lResult=%08x", name, hr, result);
    return hr;
  }
  LONG count = 0;
  HRESULT queried = S_OK;
  HRESULT removed = S_OK;
  // Both list interfaces put count, removal and commit in the same slots.
  auto clear = [&](auto& object) -> HRESULT {
    object->get_Count(&count);
    if (count == 0) return queried;
    result = 0;
    removed = object->RemoveAll(&result);
    if (ComCallFailed(removed, result)) {
      ZRK_LOG(log, Error, "RemoveList", "RemoveList() - Error removing the %s - hr=%08x lResult=%08x \r\n", name,
              removed, result);
      return FailedWriteResult(removed);
    }
    ZRK_LOG(log, Normal, "RemoveList", "RemoveList() - %s is removed successfully \r\n", name);
    LONG applied = 0;
    object->Apply(&applied);
    return removed;
  };
  if (item == kItemOverrideKeywords) {
    ComPtr<IConfigCollection> keywords;
    queried = QueryFromVariant(list.value, IID_IConfigCollection, &keywords);
    if (!keywords) {
      ZRK_LOG(log, Error, "RemoveList", "Error Getting the Keyword List - hr = %08x \r\n", queried);
      return 1;
    }
    return clear(keywords);
  }
  ComPtr<ISiteList> sites;
  queried = QueryFromVariant(list.value, IID_ISiteList, &sites);
  if (!sites) {
    ZRK_LOG(log, Error, "RemoveList", "Error Getting the Website List - hr = %08x \r\n", queried);
    return 1;
  }
  return clear(sites);
}

HRESULT SetDefaultsForUsers(CNvLog* log) {
  HRESULT running = S_OK;
  bool writeFailed = false;
  const char* op = "SetDefaultsForUsers";
  auto write = [&](IConfigItem* object, LONG item, const VARIANT& value, LONG* result) {
    *result = 0;
    running = object->SetValue(item, value, result);
    const bool failed = ComCallFailed(running, *result);
    writeFailed = writeFailed || failed;
    return !failed;
  };
  ForEachUser(log, &running, [&](IConfigItem* user) {
    ScopedVariant nameValue;
    LONG result = 0;
    user->GetValue(kUserName, &nameValue.value, &result);
    const std::string name = NameOf(nameValue.value);

    {
      ScopedVariant age;
      result = 0;
      const HRESULT hr = user->GetValue(kUserAge, &age.value, &result);
      if (GetFailed(hr, result)) {
        ZRK_LOG(log, Error, op, "SetDefaultsForUsers() - Error getting user class - lResult=%08x \r\n", result);
      } else if (age.value.lVal != kUserDefaultAge) {
        if (write(user, kUserAge, IntVariant(kUserDefaultAge), &result)) {
          ZRK_LOG(log, Normal, op,
                  "SetDefaultsForUsers() - Default Age Setting [%d]for the user [%s] is set successfully \r\n",
                  kUserDefaultAge, name.c_str());
        } else {
          ZRK_LOG(log, Error, op, "SetDefaultsForUsers() - Error applying the Age Setting - hr=%08x lResult=%08x \r\n",
                  running, result);
        }
      }
    }
    if (GetZrkMajorVersion(log) > 9) {
      ScopedVariant image;
      result = 0;
      const HRESULT hr = user->GetValue(kUserImageAnalysis, &image.value, &result);
      if (GetFailed(hr, result)) {
        ZRK_LOG(log, Error, op, "SetDefaultsForUsers() - Error getting user Image Analysis - lResult=%08x \r\n", result);
      } else {
        const bool wanted = GetFeatureDefaultValue(log, kUserImageAnalysis) == 1;
        if (IsTrue(image.value) != wanted) {
          if (write(user, kUserImageAnalysis, BoolVariant(wanted), &result)) {
            ZRK_LOG(log, Normal, op,
                    "SetDefaultsForUsers() - Default Image Analysis Setting [%d] for the user [%s] is set successfully \r\n",
                    wanted ? 1 : 0, name.c_str());
          } else {
            ZRK_LOG(log, Error, op, "SetDefaultsForUsers() - Error applying Image Analysis - hr=%08x lResult=%08x",
                    running, result);
          }
        }
      }
    }
    if (GetZrkMajorVersion(log) > 10) {
      ScopedVariant safe;
      result = 0;
      const HRESULT hr = user->GetValue(kUserSafeSearch, &safe.value, &result);
      if (GetFailed(hr, result)) {
        ZRK_LOG(log, Error, op, "SetDefaultsForUsers() - Error getting user Safe Search - lResult=%08x \r\n", result);
      } else if (IsTrue(safe.value)) {
        if (write(user, kUserSafeSearch, BoolVariant(false), &result)) {
          ZRK_LOG(log, Normal, op,
                  "SetDefaultsForUsers() - Default Safe Search Setting[%d] for the user [%s] is set successfully \r\n", 0,
                  name.c_str());
        } else {
          ZRK_LOG(log, Error, op, "SetDefaultsForUsers() - Error applying Safe Search - hr=%08x lResult=%08x", running,
                  result);
        }
      }
    }
    {
      ScopedVariant restrict;
      result = 0;
      const HRESULT hr = user->GetValue(kUserRestrictToAllowed, &restrict.value, &result);
      if (GetFailed(hr, result)) {
        ZRK_LOG(log, Error, op, "SetDefaultsForUsers() - Error getting Restrict To Allowed List - lResult=%08x \r\n",
                result);
      } else if (IsTrue(restrict.value)) {
        if (write(user, kUserRestrictToAllowed, BoolVariant(false), &result)) {
          ZRK_LOG(log, Normal, op,
                  "SetDefaultsForUsers() - Default Restrict To Allowed List[%d] for the user [%s] is set successfully \r\n",
                  0, name.c_str());
        } else {
          ZRK_LOG(log, Error, op,
                  "SetDefaultsForUsers() - Error applying the Restrict To Allowed List - hr=%08x lResult=%08x \r\n",
                  running, result);
        }
      }
    }
    {
      ScopedVariant limits;
      result = 0;
      const HRESULT hr = user->GetValue(kUserTimeLimits, &limits.value, &result);
      ComPtr<IConfigItem> week;
      if (GetFailed(hr, result)) {
        ZRK_LOG(log, Error, op, "SetDefaultsForUsers() - Error getting Internet Time Limits - lResult=%08x \r\n", result);
      } else if (QueryFromVariant(limits.value, IID_IConfigItem, &week), week) {
        for (LONG day = 0; day < kDaysPerWeek; ++day) {
          ScopedVariant dayValue;
          LONG dayResult = 0;
          if (ComCallFailed(week->GetValue(day, &dayValue.value, &dayResult), dayResult)) continue;
          ComPtr<IConfigItem> dayItem;
          QueryFromVariant(dayValue.value, IID_IConfigItem, &dayItem);
          if (!dayItem) continue;
          for (LONG slot = 0; slot < kSlotsPerDay; ++slot) {
            LONG slotResult = 0;
            if (!write(dayItem.get(), slot, BoolVariant(true), &slotResult) && running < 0 &&
                (slotResult & 0x1FFFF) == 0) {
              ZRK_LOG(log, Error, op, "SetValue failed. item=%d hr=%08x *plResult=%08x", slot, running, slotResult);
            }
          }
          LONG applied = 0;
          dayItem->Apply(&applied);
        }
        LONG applied = 0;
        week->Apply(&applied);
        if (running < 0 || (applied & 0x1FFFF) != 0) {
          ZRK_LOG(log, Error, op,
                  "SetDefaultsForUsers() - Error applying the Internet Time Limits - hr=%08x lResult=%08x \r\n", running,
                  applied);
        } else {
          ZRK_LOG(log, Normal, op,
                  "SetDefaultsForUsers() - Default Internet Time Limits[%d] for the user [%s] is set successfully \r\n", 1,
                  name.c_str());
        }
      }
    }
    LONG applied = 0;
    user->Apply(&applied);
  });
  if (writeFailed && running >= 0) return E_FAIL;
  return running;
}

HRESULT CorvelSetUsersAsUnprotected(CNvLog* log) {
  HRESULT running = S_OK;
  bool failed = false;
  const char* op = "CorvelSetUsersAsUnprotected";
  ForEachUser(log, &running, [&](IConfigItem* user) {
    ScopedVariant nameValue;
    LONG result = 0;
    user->GetValue(kUserName, &nameValue.value, &result);
    const std::string name = NameOf(nameValue.value);
    result = 0;
    running = user->SetValue(kUserProtected, BoolVariant(false), &result);
    if (ComCallFailed(running, result)) {
      ZRK_LOG(log, Error, op, "Unable to mark user %s as unprotected, hr=%08x lResult=%08x \r\n", name.c_str(), running,
              result);
      failed = true;
      return;
    }
    LONG applied = 0;
    const HRESULT hr = user->Apply(&applied);
    if (ComCallFailed(hr, applied)) {
      ZRK_LOG(log, Error, op, "Unable to apply changes for user %s, hr=%08x lResult=%08x \r\n", name.c_str(), hr, applied);
      failed = true;
    } else {
      ZRK_LOG(log, Normal, op, "Marked user %s as unprotected\r\n", name.c_str());
    }
  });
  if (failed && running >= 0) return E_FAIL;
  return running;
}

int ResetParentalControlsConfigurationToDefault(CNvLog* log) {
  if (GetZrkMajorVersion(log) > 11) {
    ZRK_LOG(log, Normal, "ResetParentalControlsConfigurationToDefault",
            "Corvel or above detected, mark all users as unprotected\r\n");
    return CorvelSetUsersAsUnprotected(log) < 0 ? 1 : 0;
  }
  const HRESULT results[] = {
      SetDefaultsForUsers(log),
      SetDefaultFlag(log, kItemGlobalImageAnalysis),
      SetDefaultFlag(log, kItemAdultImageAnalysis),
      RemoveList(log, kItemAllowedSites),
      RemoveList(log, kItemBlockedSites),
      RemoveList(log, kItemOverrideKeywords),
      SetDefaultSafeSearchAge(log),
      SetDefaultFlag(log, kItemKeywordFiltering),
  };
  for (HRESULT result : results) {
    if (result < 0) return 1;
  }
  return 0;
}

}  // namespace resettool
