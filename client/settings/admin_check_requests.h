// The parent's password check as the client asks the core for it. The check
// values are root's (the core keeps them and the key they are made with), so
// nothing a member can read lets the member forge the parent or test
// guesses offline:
//   - after a login reply names the administrator, the client hands the name
//     and the password digest of the reply to the core, which stores
//     LastAdminUser and HelpID;
//   - the parent's typed name and password go to the core, which answers
//     whether they match (and holds back a caller after a failed check);
//   - so does an administrator access code (common/accesscode): its secret
//     pieces are root's, so only the core can make the expected code.
// Both are requests on the core's request pipe; where the core cannot be
// reached nothing is stored and no check succeeds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace client::settings {

// Hands the administrator of a login reply to the core. False when the core
// did not store it.
bool StoreAdministrator(std::wstring_view user, std::wstring_view passwordDigest);

// True when the core found `user` and `password` to be the parent's.
bool VerifyAdministrator(std::wstring_view user, std::wstring_view password);

// True when the core found `code` to be the current access code.
bool VerifyAccessCode(std::wstring_view code);

// The request texts, as the core reads them.
std::wstring SetAdministratorRequest(std::wstring_view user, std::wstring_view passwordDigest);
std::wstring VerifyAdministratorRequest(std::wstring_view user, std::wstring_view password);
std::wstring VerifyAccessCodeRequest(std::wstring_view code);

// Where the requests go: the request's text in, the core's answer out
// (nullopt when it could not be asked). Null restores the core's request
// pipe. For tests; any thread.
using AdminRequestSender = std::function<std::optional<std::wstring>(std::wstring_view request)>;
void SetAdminRequestSender(AdminRequestSender sender);

}  // namespace client::settings
