// The one executor of the web-service commands: takes a request number,
// builds the command's form from its table row and the caller's values,
// posts it, checks the reply's integrity and reads its response and payload.
// Never throws; any thread may run commands at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clientlib/nrvbkwcore.h"
#include "client/server/web_api_status.h"
#include "client/server/web_command_table.h"

namespace client::server {

// The caller's values; a row sends only the ones it names.
struct CommandArgs {
  std::wstring user, password, forUser, url, word, app, title, urlList;
  std::wstring adminUser, adminPass, piiUrl, piiKeyword, piiData;
  std::wstring dateRange, computerName, reportData, appVer;
  bool global = false;
  bool testing = false;
  std::int32_t seconds = 0;
};

// The registry handler through which a locale found missing is stored while
// the "loc" field is read; null (the default) reads it without one.
void SetWebCommandRegistryHandler(NrvBKWCore::IRegistryHandler* handler);

// The form of `command` for request number `sid`.
std::wstring BuildCommandForm(const WebCommand& command, const CommandArgs& args, std::int32_t sid);

// Runs the command. `text` (may be null) receives what the row's payload
// names: the whole reply for Reply and, until success replaces it by the
// "|data|" value, for Data. `number` (may be null) receives "|chronos|" or
// "|remaining|" as the payload says, and is otherwise left as it was.
WebApiStatus RunWebCommand(const WebCommand& command, const CommandArgs& args, std::wstring* text,
                           std::int32_t* number);

// The status of a reply that passed its integrity check: success for a
// response beginning with "+", one of the login codes when `loginStatuses`,
// else WAPI_Fail_General.
WebApiStatus ClassifyResponse(std::wstring_view response, bool loginStatuses);

// The form or reply text with the values of passwords, administrator
// passwords and private data replaced by "***", for debug prints.
std::wstring RedactForm(std::wstring_view form);
std::wstring RedactReply(std::wstring_view reply);

// "|key|" as a number the way the C library reads a long (blanks, a sign,
// digits; 0 when there are none), limited to 32 bits.
std::int32_t ReplyNumber(std::wstring_view reply, std::wstring_view key);

}  // namespace client::server
