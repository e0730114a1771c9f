#include "client/server/web_api_comms.h"

#include "client/server/web_command_runner.h"
#include "client/server/web_command_table.h"
#include "common/fieldtext/prefs_value.h"

namespace client::server {
namespace {

WebApiStatus Run(std::wstring_view operation, const CommandArgs& args, std::wstring* text = nullptr,
                 std::int32_t* number = nullptr) {
  const WebCommand* command = FindWebCommand(operation);
  return command == nullptr ? WAPI_Fail_EmptyReply : RunWebCommand(*command, args, text, number);
}

CommandArgs Account(const std::wstring& user, const std::wstring& password) {
  CommandArgs args;
  args.user = user;
  args.password = password;
  return args;
}

}  // namespace

WebApiStatus CWebAPIComms::Login(const std::wstring& user, const std::wstring& password, std::wstring& reply,
                                 const std::wstring& appVer, bool testing) {
  CommandArgs args = Account(user, password);
  args.appVer = appVer;
  args.testing = testing;
  return Run(L"Login", args, &reply);
}

WebApiStatus CWebAPIComms::SyncTime(std::int32_t& number) { return Run(L"SyncTime", {}, nullptr, &number); }

WebApiStatus CWebAPIComms::CommsTest(std::wstring& reply) { return Run(L"CommsTest", {}, &reply); }

WebApiStatus CWebAPIComms::AddAllowOverride(const std::wstring& forUser, const std::wstring& /*unused*/,
                                            const std::wstring& url, const std::wstring& user,
                                            const std::wstring& password, bool global) {
  CommandArgs args = Account(user, password);
  args.forUser = forUser;
  args.url = url;
  args.global = global;
  return Run(L"AddAllowOverride", args);
}

WebApiStatus CWebAPIComms::AddBlockOverride(const std::wstring& user, const std::wstring& password,
                                            const std::wstring& url, bool global) {
  CommandArgs args = Account(user, password);
  args.url = url;
  args.global = global;
  return Run(L"AddBlockOverride", args);
}

WebApiStatus CWebAPIComms::AddBlockKeyword(const std::wstring& user, const std::wstring& password,
                                           const std::wstring& word, bool global) {
  CommandArgs args = Account(user, password);
  args.word = word;
  args.global = global;
  return Run(L"AddBlockKeyword", args);
}

WebApiStatus CWebAPIComms::LoadPrefsFile(const std::wstring& user, const std::wstring& password, std::wstring& data) {
  return Run(L"LoadPrefsFile", Account(user, password), &data);
}

WebApiStatus CWebAPIComms::LoadKeywordsFile(const std::wstring& user, const std::wstring& password,
                                            std::wstring& data) {
  return Run(L"LoadKeywordsFile", Account(user, password), &data);
}

WebApiStatus CWebAPIComms::LoadSearchTerms(const std::wstring& user, const std::wstring& password,
                                           std::wstring& data) {
  return Run(L"LoadSearchTerms", Account(user, password), &data);
}

WebApiStatus CWebAPIComms::LoadVideoPatterns(const std::wstring& user, const std::wstring& password,
                                             std::wstring& data) {
  return Run(L"LoadVideoPatterns", Account(user, password), &data);
}

WebApiStatus CWebAPIComms::LoadDictionariesFile(const std::wstring& user, const std::wstring& password,
                                                std::wstring& data) {
  return Run(L"LoadDictionariesFile", Account(user, password), &data);
}

WebApiStatus CWebAPIComms::LoadPacketDataFile(std::wstring& data) { return Run(L"LoadPacketDataFile", {}, &data); }

WebApiStatus CWebAPIComms::LoadEmailClientsFile(std::wstring& data) {
  return Run(L"LoadEmailClientsFile", {}, &data);
}

WebApiStatus CWebAPIComms::LoadGlobalPrefsFile(std::wstring& data) { return Run(L"LoadGlobalPrefsFile", {}, &data); }

WebApiStatus CWebAPIComms::AddBlockedProgram(const std::wstring& user, const std::wstring& password,
                                             const std::wstring& app, const std::wstring& title,
                                             std::wstring& reply) {
  CommandArgs args = Account(user, password);
  args.app = app;
  args.title = title;
  return Run(L"AddBlockedProgram", args, &reply);
}

WebApiStatus CWebAPIComms::DispatchUsageAlert(const std::wstring& user, const std::wstring& urlList) {
  CommandArgs args;
  args.user = user;
  args.urlList = urlList;
  return Run(L"DispatchUsageAlert", args);
}

WebApiStatus CWebAPIComms::DispatchPrivacyAlert(const std::wstring& user, const std::wstring& piiUrl,
                                                const std::wstring& piiKeyword, const std::wstring& piiData) {
  CommandArgs args;
  args.user = user;
  args.piiUrl = piiUrl;
  args.piiKeyword = piiKeyword;
  args.piiData = piiData;
  return Run(L"DispatchPrivacyAlert", args);
}

WebApiStatus CWebAPIComms::ReportTimeUsage(const std::wstring& user, std::int32_t seconds, std::int32_t& number) {
  CommandArgs args;
  args.user = user;
  args.seconds = seconds;
  return Run(L"ReportTimeUsage", args, nullptr, &number);
}

WebApiStatus CWebAPIComms::ExtendTimeBank(const std::wstring& user, const std::wstring& adminUser,
                                          const std::wstring& adminPass, std::int32_t seconds,
                                          std::int32_t& number) {
  CommandArgs args;
  args.user = user;
  args.adminUser = adminUser;
  args.adminPass = adminPass;
  args.seconds = seconds;
  return Run(L"ExtendTimeBank", args, nullptr, &number);
}

WebApiStatus CWebAPIComms::CheckVersion(const std::wstring& user, const std::wstring& password, std::wstring& reply,
                                        bool testing) {
  CommandArgs args = Account(user, password);
  args.testing = testing;
  return Run(L"CheckVersion", args, &reply);
}

WebApiStatus CWebAPIComms::SendEmailReport(const std::wstring& user, const std::wstring& password,
                                           const std::wstring& dateRange, const std::wstring& computerName,
                                           const std::wstring& reportData, std::wstring& reply) {
  CommandArgs args = Account(user, password);
  args.dateRange = dateRange;
  args.computerName = computerName;
  args.reportData = reportData;
  return Run(L"SendEmailReport", args, &reply);
}

WebApiStatus CWebAPIComms::GetARMailCount(const std::wstring& user, const std::wstring& password,
                                          std::wstring& reply, bool testing) {
  CommandArgs args = Account(user, password);
  args.testing = testing;
  return Run(L"GetARMailCount", args, &reply);
}

std::wstring CWebAPIComms::GetResponseField(const std::wstring& reply) {
  return common::fieldtext::ExtractPrefsValue(L"|response|", reply);
}

}  // namespace client::server
