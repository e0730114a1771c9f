#include "client/server/web_command_table.h"

#include <array>

namespace client::server {
namespace {

using F = FormField;

const std::vector<WebCommand>& Table() {
  static const std::vector<WebCommand>* table = new std::vector<WebCommand>{
      {L"Login", L"login",
       {F::OriginalAdmin, F::User, F::Password, F::Sid, F::TestingMode, F::AppVer, F::Cid, F::Loc, F::Brand,
        F::AffId, F::Eol, F::DeviceBlock},
       Payload::Reply, true},
      {L"SyncTime", L"chronos", {F::Sid}, Payload::Chronos},
      {L"CommsTest", L"commtest", {F::Sid}, Payload::Reply},
      {L"AddAllowOverride", L"allowsite", {F::User, F::Password, F::ForUser, F::Url, F::Sid, F::IsGlobal},
       Payload::None},
      {L"AddBlockOverride", L"blocksite", {F::User, F::Password, F::Url, F::Sid, F::IsGlobal}, Payload::None},
      {L"AddBlockKeyword", L"blockword", {F::User, F::Password, F::Word, F::Sid, F::IsGlobal}, Payload::None},
      {L"LoadPrefsFile", L"getuserprefs", {F::User, F::Password, F::Sid}, Payload::Data},
      {L"LoadKeywordsFile", L"getkeywords", {F::User, F::Password, F::Sid}, Payload::Data},
      {L"LoadSearchTerms", L"getsearchterms", {F::User, F::Password, F::Sid}, Payload::Data},
      {L"LoadVideoPatterns", L"getvideopatterns", {F::User, F::Password, F::Sid}, Payload::Data},
      {L"LoadDictionariesFile", L"getdictionaries", {F::User, F::Password, F::Sid, F::Loc, F::Brand},
       Payload::Data},
      {L"LoadPacketDataFile", L"getpacketrules", {F::Sid}, Payload::Data},
      {L"LoadEmailClientsFile", L"getemailclients", {F::Sid}, Payload::Data},
      {L"LoadGlobalPrefsFile", L"getglobalprefs", {F::AffId, F::Sid}, Payload::Data},
      {L"AddBlockedProgram", L"blockapp", {F::User, F::Password, F::App, F::Title, F::Sid, F::Loc, F::Brand},
       Payload::Data},
      {L"DispatchUsageAlert", L"notify",
       {F::User, F::UrlList, F::Sid, F::Loc, F::Brand, F::AffId, F::Culture, F::DeviceBlock}, Payload::None},
      {L"DispatchPrivacyAlert", L"notify",
       {F::User, F::PiiUrl, F::PiiKeyword, F::PiiData, F::Sid, F::Loc, F::Brand, F::AffId, F::Culture,
        F::DeviceBlock},
       Payload::None},
      {L"ReportTimeUsage", L"timebank", {F::User, F::Seconds, F::Sid}, Payload::Remaining},
      {L"ExtendTimeBank", L"timeextend", {F::User, F::AdminUser, F::AdminPass, F::Seconds, F::Sid},
       Payload::Remaining},
      {L"CheckVersion", L"checkversion", {F::User, F::Password, F::Sid, F::TestingMode}, Payload::Reply},
      {L"SendEmailReport", L"sendemailreport",
       {F::User, F::Password, F::Sid, F::DateRange, F::ComputerName, F::ReportData}, Payload::Reply},
      {L"GetARMailCount", L"login", {F::User, F::Password, F::Sid, F::TestingMode}, Payload::Reply},
  };
  return *table;
}

}  // namespace

std::span<const WebCommand> WebCommands() { return Table(); }

const WebCommand* FindWebCommand(std::wstring_view operationOrWord) {
  for (const WebCommand& command : Table()) {
    if (command.operation == operationOrWord) return &command;
  }
  for (const WebCommand& command : Table()) {
    if (command.word == operationOrWord) return &command;
  }
  return nullptr;
}

std::wstring_view FormFieldName(FormField field) {
  static constexpr std::array<std::wstring_view, 29> kNames{
      L"original_admin", L"user",      L"password",    L"foruser",   L"url",          L"word",
      L"isglobal",       L"app",       L"title",       L"urllist",   L"seconds",      L"adminuser",
      L"adminpass",      L"piiurl",    L"piikeyword",  L"piidata",   L"daterange",    L"computername",
      L"reportdata",     L"sid",       L"apptestingmode", L"appver", L"cid",          L"loc",
      L"brand",          L"affid",     L"eol",         L"culture",   L"",
  };
  return kNames[static_cast<std::size_t>(field)];
}

}  // namespace client::server
