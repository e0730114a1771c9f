// The machine-key values that a user's client program writes through the
// request pipe, and nothing else. Everything under "Software\Brackwater"
// that root's code or every member's client trusts (install folder, web
// service host and certificate, update and journal files, log levels, the
// Testing and GUID keys, the parent's check values) is root's alone: a
// request from any other user for a value missing from this table is
// refused. What the table lets through steers every member's client or
// the parent's settings, so only the user's genuine client writes it (the
// request pipe's check, registry_request.h), never another program of hers.
//
// What the client keeps for its own member (the summary report's schedule,
// the remembered parent's password) lies under "Members\<the member's
// SID>", with the value names and types of the machine-wide values it
// replaces; a member's client reaches only its own member's key there.
//
// The table names each value by its key below the product key, its name and
// the one type the client writes, and says whether the client sets it,
// deletes it or both. A few keys take a whole family of names: the update
// download counts under "Updates" are named by a version ("1.2.345"), and the
// "Connections" key holds one request port per user, named by that user, so
// a user reaches only the value of its own name there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core::service {

enum class ClientRegistryOperation { CreateKey, DeleteKey, SetString, SetDword, DeleteValue };

// Whether a user's genuine client may carry out `operation` on `valueName`
// of the key `keyParts` (the parts below "Software\Brackwater"; empty for
// the product key itself). `callerName` is the caller's user name (empty
// when it has none), `callerSid` its SID: under "Members" only the key of
// that SID is the caller's, for the values the client keeps per member.
// Names compare without regard to case.
bool IsClientRegistryWrite(ClientRegistryOperation operation, const std::vector<std::wstring>& keyParts,
                           std::wstring_view valueName, std::wstring_view callerName, std::wstring_view callerSid);

}  // namespace core::service
