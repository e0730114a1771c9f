#include "client/server/web_command_runner.h"

#include <atomic>
#include <cwchar>
#include <cwctype>
#include <limits>

#include "client/server/device_identity.h"
#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/server/reply_integrity.h"
#include "client/server/service_failure_words.h"
#include "client/server/web_form.h"
#include "client/server/web_transport.h"
#include "common/fieldtext/prefs_value.h"
#include "common/log/log_line.h"
#include "common/log/lw_logger.h"
#include "common/sync/request_id.h"

namespace client::server {
namespace {

std::atomic<NrvBKWCore::IRegistryHandler*> g_registryHandler{nullptr};

const std::wstring& Text(const CommandArgs& args, FormField field) {
  static const std::wstring kEmpty;
  switch (field) {
    case FormField::User: return args.user;
    case FormField::Password: return args.password;
    case FormField::ForUser: return args.forUser;
    case FormField::Url: return args.url;
    case FormField::Word: return args.word;
    case FormField::App: return args.app;
    case FormField::Title: return args.title;
    case FormField::UrlList: return args.urlList;
    case FormField::AdminUser: return args.adminUser;
    case FormField::AdminPass: return args.adminPass;
    case FormField::PiiUrl: return args.piiUrl;
    case FormField::PiiKeyword: return args.piiKeyword;
    case FormField::PiiData: return args.piiData;
    case FormField::DateRange: return args.dateRange;
    case FormField::ComputerName: return args.computerName;
    case FormField::ReportData: return args.reportData;
    case FormField::AppVer: return args.appVer;
    default: return kEmpty;
  }
}

void AppendField(std::wstring& form, FormField field, const CommandArgs& args, std::int32_t sid) {
  const std::wstring_view name = FormFieldName(field);
  switch (field) {
    case FormField::OriginalAdmin:
      AppendFormField(form, name, ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"AdminUser", L""));
      break;
    case FormField::IsGlobal: AppendFormField(form, name, args.global ? L"on" : L"off"); break;
    case FormField::Seconds: AppendFormFieldInt(form, name, args.seconds); break;
    case FormField::Sid: AppendFormFieldInt(form, name, sid); break;
    case FormField::TestingMode:
      if (args.testing) AppendFormField(form, name, L"true");
      break;
    case FormField::Cid: AppendFormField(form, name, GetMachineName()); break;
    case FormField::Loc: AppendFormField(form, name, GetLocale(g_registryHandler.load())); break;
    case FormField::Brand:
      if (HasBrand()) AppendFormField(form, name, GetBrand());
      break;
    case FormField::AffId: AppendFormFieldInt(form, name, static_cast<std::int32_t>(GetAffID())); break;
    case FormField::Eol: AppendFormFieldInt(form, name, GetEOL()); break;
    case FormField::Culture: AppendFormField(form, name, GetCulture()); break;
    case FormField::DeviceBlock: AddDeviceParams(form); break;
    default: AppendFormField(form, name, Text(args, field)); break;
  }
}

bool IsSecretName(std::wstring_view name) {
  std::wstring lower(name);
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
  return lower.find(L"pass") != std::wstring::npos || lower.find(L"pii") != std::wstring::npos ||
         lower.find(L"privacy") != std::wstring::npos;
}

void LogLoginOutcome(const wchar_t* text, DWORD level) {
  common::log::LWLogger::Instance().Log(level, L"CWebAPIComms::Login:%s", text);
}

}  // namespace

void SetWebCommandRegistryHandler(NrvBKWCore::IRegistryHandler* handler) { g_registryHandler.store(handler); }

std::wstring BuildCommandForm(const WebCommand& command, const CommandArgs& args, std::int32_t sid) {
  std::wstring form;
  for (FormField field : command.fields) AppendField(form, field, args, sid);
  return form;
}

WebApiStatus ClassifyResponse(std::wstring_view response, bool loginStatuses) {
  if (!response.empty() && response.front() == L'+') return WAPI_Success;
  if (!loginStatuses) return WAPI_Fail_General;
  const std::wstring_view code = response.substr(0, 4);
  if (code == L"-599") return WAPI_Fail_ExportControl;
  if (code == L"-555") return WAPI_Fail_Blackout;
  if (code == L"-556") return WAPI_Fail_TimeBankEmpty;
  return WAPI_Fail_General;
}

std::int32_t ReplyNumber(std::wstring_view reply, std::wstring_view key) {
  const std::wstring value = common::fieldtext::ExtractPrefsValue(key, reply);
  const long long number = std::wcstoll(value.c_str(), nullptr, 10);
  if (number > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (number < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(number);
}

std::wstring RedactForm(std::wstring_view form) {
  std::wstring out;
  std::size_t start = 0;
  while (start <= form.size()) {
    std::size_t end = form.find(L'&', start);
    if (end == std::wstring_view::npos) end = form.size();
    const std::wstring_view pair = form.substr(start, end - start);
    const std::size_t equals = pair.find(L'=');
    if (!out.empty() || start > 0) out.push_back(L'&');
    if (equals != std::wstring_view::npos && IsSecretName(pair.substr(0, equals))) {
      out.append(pair.substr(0, equals + 1)).append(L"***");
    } else {
      out.append(pair);
    }
    start = end + 1;
  }
  return out;
}

std::wstring RedactReply(std::wstring_view reply) {
  // Field text: "|key|value<BR>"; a key is the text between two bars that
  // follows the start or a "<BR>".
  std::wstring out;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    const std::size_t open = reply.find(L'|', pos);
    if (open == std::wstring_view::npos) break;
    const std::size_t close = reply.find(L'|', open + 1);
    if (close == std::wstring_view::npos) break;
    const std::size_t end = reply.find(common::fieldtext::kPrefsValueEnd, close + 1);
    out.append(reply.substr(pos, close + 1 - pos));
    const std::size_t valueEnd = end == std::wstring_view::npos ? reply.size() : end;
    if (IsSecretName(reply.substr(open + 1, close - open - 1))) {
      out.append(L"***");
    } else {
      out.append(reply.substr(close + 1, valueEnd - close - 1));
    }
    pos = valueEnd;
    if (end != std::wstring_view::npos) {
      out.append(common::fieldtext::kPrefsValueEnd);
      pos += common::fieldtext::kPrefsValueEnd.size();
    }
  }
  if (pos < reply.size()) out.append(reply.substr(pos));
  return out;
}

WebApiStatus RunWebCommand(const WebCommand& command, const CommandArgs& args, std::wstring* text,
                           std::int32_t* number) {
  common::log::LWLogger& logger = common::log::LWLogger::Instance();
  const std::wstring operation(command.operation);
  try {
    const std::int32_t sid = common::sync::RequestId();
    const std::wstring form = BuildCommandForm(command, args, sid);
    if (text != nullptr) text->clear();
    if (logger.console()) logger.DebugPrint(L"CWebAPIComms::%s:HTTPRequest %s", operation, RedactForm(form));

    DWORD transportError = 0;
    const std::wstring reply = PostWebApiCommand(command.word, form, {}, &transportError);
    const bool keepsReply = command.payload == Payload::Reply || command.payload == Payload::Data;
    if (text != nullptr && keepsReply) *text = reply;
    if (reply.empty()) {
      logger.Log(common::log::kLevelError, L"CWebAPIComms::%s:retbuffer empty", operation);
      logger.Log(common::log::kLevelError, L"CWebAPIComms::%s:%s", operation,
                 TransportFailureWordsNow(transportError));
      return WAPI_Fail_EmptyReply;
    }
    if (!VerifyResponseIntegrity(reply, sid)) {
      if (command.loginStatuses) LogLoginOutcome(L"Integrity Failed empty", common::log::kLevelError);
      logger.Log(common::log::kLevelError, L"CWebAPIComms::%s:%s", operation,
                 IntegrityFailureWords(InstalledServiceWordState(),
                                       !common::fieldtext::ExtractPrefsValue(L"|sid|", reply).empty()));
      return WAPI_Fail_Integrity;
    }
    if (logger.console()) logger.DebugPrint(L"CWebAPIComms::%s:HTTPResponse %s", operation, RedactReply(reply));

    if (command.payload == Payload::Chronos && number != nullptr) *number = ReplyNumber(reply, L"|chronos|");
    const WebApiStatus status =
        ClassifyResponse(common::fieldtext::ExtractPrefsValue(L"|response|", reply), command.loginStatuses);
    if (command.loginStatuses) {
      switch (status) {
        case WAPI_Success: LogLoginOutcome(L"Success Response", common::log::kLevelTrace); break;
        case WAPI_Fail_ExportControl:
          LogLoginOutcome(L"WAPI_Fail_ExportControl error", common::log::kLevelError);
          break;
        case WAPI_Fail_Blackout: LogLoginOutcome(L"WAPI_Fail_Blackout error", common::log::kLevelError); break;
        case WAPI_Fail_TimeBankEmpty:
          LogLoginOutcome(L"WAPI_Fail_TimeBankEmpty error", common::log::kLevelError);
          break;
        default: LogLoginOutcome(L"WAPI_Fail_General error", common::log::kLevelError); break;
      }
    }
    if (status != WAPI_Success) return status;
    if (command.payload == Payload::Data && text != nullptr) {
      *text = common::fieldtext::ExtractPrefsValue(L"|data|", reply);
    }
    if (command.payload == Payload::Remaining && number != nullptr) *number = ReplyNumber(reply, L"|remaining|");
    return WAPI_Success;
  } catch (...) {
    // Memory ran out on the way; the caller sees a reply that never came.
    return WAPI_Fail_EmptyReply;
  }
}

}  // namespace client::server
