// The client's two secrets in the registry: the administrator password
// (HKLM "Software\Brackwater\Members\<the member's SID>" "AdminPass2", the
// member's own key of the machine hive, which only her genuine client
// writes; installs before kept it machine-wide in "Settings", where the
// first member whose key opens it takes it over) and the remembered login
// (HKCU "Software\Brackwater\UserProfiles2" "Profile2", the user name, the
// separator "<separator>" and the password). Each is protected with the
// member's own key (platform/crypto/member_key.h), which only root and the
// member's genuine client (the one the core started) hold, bound to the store
// entropy, and kept as base64 text; the plain text is UTF-8, so every
// password survives. Another member's client, or any other program of the
// member, opens none of them. Values sealed by earlier installs with the
// machine key, which every member could read then, are not opened: the
// member logs in once more and the parent enters the password once more.
//
// The first call of any store operation in a process moves the older,
// merely scrambled values into the protected form. An older value is removed
// only after its protected form was written and read back.
#pragma once

#include <string>

#include "core/clientlib/nrvbkwcore.h"

namespace client::settings {

inline constexpr const wchar_t* kLoginSeparator = L"<separator>";

// Each save is true when the value now stored reads back as written.
bool SaveAdminPassword(const std::wstring& password, NrvBKWCore::IRegistryHandler* handler);
// True with the password when "AdminPass2" is not empty and can be
// unprotected; false (and `password` untouched) otherwise.
bool LoadAdminPassword(std::wstring& password, NrvBKWCore::IRegistryHandler* handler);

// An empty user name stores an empty "Profile2" (nothing remembered).
bool SaveUserProfile(const std::wstring& userName, const std::wstring& password,
                     NrvBKWCore::IRegistryHandler* handler);
bool ClearSavedUserProfile();
// True when a login was read back and split at the first full separator
// after at least one character; the out texts are untouched otherwise.
bool LoadUserProfile(std::wstring& userName, std::wstring& password, NrvBKWCore::IRegistryHandler* handler);

// Once per process.
void MigrateCredentialStore(NrvBKWCore::IRegistryHandler* handler);

// Base64 of the protected UTF-8 text; true when the result is not empty.
// The description is accepted for callers' sake and not bound.
bool ProtectText(const std::wstring& text, const std::wstring& description, const std::wstring& entropy,
                 std::wstring& out);
bool UnprotectText(const std::wstring& text, const std::wstring& description, const std::wstring& entropy,
                   std::wstring& out);
// The entropy bound to every stored value (312 base64 characters).
std::wstring BuildStoreEntropy();
// True when the text is empty or holds a character below 32 or above 255.
bool IsUnprintableOrEmpty(const std::wstring& text);

// Bytes to standard base64 with "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);

namespace testing {
// Lets the next store operation run the migration again.
void ResetCredentialMigration();
}  // namespace testing

}  // namespace client::settings
