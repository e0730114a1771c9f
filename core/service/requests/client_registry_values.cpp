#include "core/service/requests/client_registry_values.h"

#include <cwctype>

#include "common/text/compare.h"

namespace core::service {
namespace {

using Op = ClientRegistryOperation;

// What the client may do with one value.
enum Allowed : unsigned {
  kSetString = 1u << 0,
  kSetDword = 1u << 1,
  kDelete = 1u << 2,
};

struct ClientValue {
  const wchar_t* key;  // below the product key; empty: the product key
  const wchar_t* name;
  unsigned allowed;
};

// Every value that the client writes under the machine key for the whole
// machine. The product values the login reply brings, the language it
// found, the check values of the data files it downloads, its device
// identity, the update offer it fetched and the tray's switches.
constexpr ClientValue kClientValues[] = {
    {L"Settings", L"HardwareId", kSetString},
    {L"Settings", L"SoftwareId", kSetString},
    {L"Settings", L"Locale", kSetString},
    {L"Settings", L"LCID", kSetDword},
    {L"Settings", L"EOL", kSetDword},
    {L"Settings", L"PliantPkgID", kSetDword},
    {L"Settings", L"Brand", kSetString},
    {L"Settings", L"Culture", kSetString},
    {L"Settings", L"LogOnServer", kSetDword},
    {L"Settings", L"AdminPass", kDelete},
    {L"Settings", L"OverrideCheck", kSetString},
    {L"Settings", L"OverrideVersion", kSetDword},
    {L"Settings", L"GlobalOverrideCheck", kSetString},
    {L"Settings", L"GlobalOverrideVersion", kSetDword},
    {L"Settings", L"KeywordCheck", kSetString},
    {L"Settings", L"KeywordVersion", kSetDword},
    {L"Settings", L"DictionariesCheck", kSetString},
    {L"Settings", L"DictionariesVersion", kSetDword},
    {L"Settings", L"DictionariesLocale", kSetString},
    {L"Settings", L"ProtocolCheck", kSetString},
    {L"Settings", L"ProtocolVersion", kSetDword},
    {L"Settings", L"SearchTermsCheck", kSetString},
    {L"Settings", L"SearchTermVersion", kSetDword},
    {L"Settings", L"ClipsieveCheck", kSetString},
    {L"Settings", L"ClipsieveVersion", kSetDword},
    {L"Settings", L"EmailCheck", kSetString},
    {L"Settings", L"EmailVersion", kSetDword},
    {L"Updates", L"LatestAppVer", kSetString},
    {L"Updates", L"UpdateFile", kSetString | kDelete},
    {L"Updates", L"UpdateFileMD5", kSetString | kDelete},
    // The tray's disable item and roaming switch.
    {L"", L"Q216384893", kSetDword | kDelete},
    {L"", L"Q706274608", kSetDword},
};

// What the client keeps for its own member alone, under "Members\<SID>":
// the summary report's schedule and the remembered parent's password
// (sealed with the member's key).
constexpr ClientValue kMemberValues[] = {
    {L"", L"EmailReportFrequency", kSetString | kDelete},
    {L"", L"LastReportTime", kSetDword | kDelete},
    {L"", L"NextReportTime", kSetDword | kDelete},
    {L"", L"AdminPass2", kSetString},
};

constexpr const wchar_t* kMembersKey = L"Members";

// Keys the client makes when it writes their first value.
constexpr const wchar_t* kClientKeys[] = {L"Settings", L"Updates"};

// The machine-wide login of an older version, which the client moves to the
// user's own hive and then deletes.
constexpr const wchar_t* kOldProfilesKey = L"UserProfiles";

constexpr const wchar_t* kConnectionsKey = L"Connections";

bool Equal(std::wstring_view a, std::wstring_view b) { return common::text::EqualsNoCase(a, b); }

// "1.2.345": digits in up to four dotted parts, the name the update offer's
// download count goes by.
bool IsVersionName(std::wstring_view name) {
  if (name.empty() || name.size() > 32) return false;
  int parts = 1;
  bool digitBefore = false;
  for (const wchar_t c : name) {
    if (c == L'.') {
      if (!digitBefore || ++parts > 4) return false;
      digitBefore = false;
    } else if (c >= L'0' && c <= L'9') {
      digitBefore = true;
    } else {
      return false;
    }
  }
  return digitBefore;
}

unsigned AllowedFor(std::wstring_view key, std::wstring_view name) {
  for (const ClientValue& value : kClientValues) {
    if (Equal(value.key, key) && Equal(value.name, name)) return value.allowed;
  }
  // Counted up per download of the offered version, and deleted once its
  // package is recorded.
  if (Equal(key, L"Updates") && IsVersionName(name)) return kSetDword | kDelete;
  return 0;
}

bool Permits(unsigned allowed, Op operation) {
  switch (operation) {
    case Op::SetString: return (allowed & kSetString) != 0;
    case Op::SetDword: return (allowed & kSetDword) != 0;
    case Op::DeleteValue: return (allowed & kDelete) != 0;
    case Op::CreateKey:
    case Op::DeleteKey: break;
  }
  return false;
}

// A value of the caller's own key under "Members".
bool IsMemberValueWrite(Op operation, std::wstring_view valueName) {
  for (const ClientValue& value : kMemberValues) {
    if (Equal(value.name, valueName)) return Permits(value.allowed, operation);
  }
  return false;
}

}  // namespace

bool IsClientRegistryWrite(ClientRegistryOperation operation, const std::vector<std::wstring>& keyParts,
                           std::wstring_view valueName, std::wstring_view callerName, std::wstring_view callerSid) {
  if (!keyParts.empty() && Equal(keyParts[0], kMembersKey)) {
    // Only the member's own key, and only what the client keeps there.
    if (keyParts.size() != 2 || callerSid.empty() || !Equal(keyParts[1], callerSid)) return false;
    return operation == Op::CreateKey || IsMemberValueWrite(operation, valueName);
  }
  if (keyParts.size() > 1) return false;
  const std::wstring_view key = keyParts.empty() ? std::wstring_view() : std::wstring_view(keyParts[0]);
  if (operation == Op::CreateKey) {
    if (Equal(key, kConnectionsKey)) return true;
    for (const wchar_t* made : kClientKeys) {
      if (Equal(key, made)) return true;
    }
    return false;
  }
  if (operation == Op::DeleteKey) return Equal(key, kOldProfilesKey);
  if (Equal(key, kConnectionsKey)) {
    return operation != Op::SetString && !callerName.empty() && Equal(valueName, callerName);
  }
  return Permits(AllowedFor(key, valueName), operation);
}

}  // namespace core::service
