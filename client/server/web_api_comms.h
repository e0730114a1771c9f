// The client's vocabulary of web-service commands, one operation per command.
// Each is one row of the command table run by the shared executor
// (web_command_runner.h): it builds the form, posts it, checks the reply and
// reads its response. The class holds nothing; make one on the stack for each
// use, on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "client/server/web_api_status.h"

namespace client::server {

class CWebAPIComms {
 public:
  // reply: the whole reply text.
  WebApiStatus Login(const std::wstring& user, const std::wstring& password, std::wstring& reply,
                     const std::wstring& appVer, bool testing);
  // number: "|chronos|", set whenever the reply passed its check.
  WebApiStatus SyncTime(std::int32_t& number);
  WebApiStatus CommsTest(std::wstring& reply);
  // The second text is not sent.
  WebApiStatus AddAllowOverride(const std::wstring& forUser, const std::wstring& unused, const std::wstring& url,
                                const std::wstring& user, const std::wstring& password, bool global);
  WebApiStatus AddBlockOverride(const std::wstring& user, const std::wstring& password, const std::wstring& url,
                                bool global);
  WebApiStatus AddBlockKeyword(const std::wstring& user, const std::wstring& password, const std::wstring& word,
                               bool global);
  // data: the reply, replaced by its "|data|" value on success.
  WebApiStatus LoadPrefsFile(const std::wstring& user, const std::wstring& password, std::wstring& data);
  WebApiStatus LoadKeywordsFile(const std::wstring& user, const std::wstring& password, std::wstring& data);
  WebApiStatus LoadSearchTerms(const std::wstring& user, const std::wstring& password, std::wstring& data);
  WebApiStatus LoadVideoPatterns(const std::wstring& user, const std::wstring& password, std::wstring& data);
  WebApiStatus LoadDictionariesFile(const std::wstring& user, const std::wstring& password, std::wstring& data);
  WebApiStatus LoadPacketDataFile(std::wstring& data);
  WebApiStatus LoadEmailClientsFile(std::wstring& data);
  WebApiStatus LoadGlobalPrefsFile(std::wstring& data);
  WebApiStatus AddBlockedProgram(const std::wstring& user, const std::wstring& password, const std::wstring& app,
                                 const std::wstring& title, std::wstring& reply);
  WebApiStatus DispatchUsageAlert(const std::wstring& user, const std::wstring& urlList);
  WebApiStatus DispatchPrivacyAlert(const std::wstring& user, const std::wstring& piiUrl,
                                    const std::wstring& piiKeyword, const std::wstring& piiData);
  // number: "|remaining|", on success only.
  WebApiStatus ReportTimeUsage(const std::wstring& user, std::int32_t seconds, std::int32_t& number);
  WebApiStatus ExtendTimeBank(const std::wstring& user, const std::wstring& adminUser, const std::wstring& adminPass,
                              std::int32_t seconds, std::int32_t& number);
  WebApiStatus CheckVersion(const std::wstring& user, const std::wstring& password, std::wstring& reply,
                            bool testing);
  WebApiStatus SendEmailReport(const std::wstring& user, const std::wstring& password, const std::wstring& dateRange,
                               const std::wstring& computerName, const std::wstring& reportData, std::wstring& reply);
  WebApiStatus GetARMailCount(const std::wstring& user, const std::wstring& password, std::wstring& reply,
                              bool testing);

  // The "|response|" value of a reply text.
  static std::wstring GetResponseField(const std::wstring& reply);
};

}  // namespace client::server
