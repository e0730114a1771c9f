#include "tools/kswebapi/kswebapi_command.h"

#include <map>

#include "client/server/device_identity.h"
#include "client/server/product_settings.h"
#include "client/server/service_overrides.h"
#include "client/server/web_command_runner.h"
#include "client/server/web_command_table.h"
#include "platform/text/codec.h"

namespace tools::kswebapi {
namespace {

using namespace client::server;

constexpr const char* kUsage =
    "usage: kswebapi [--service HOST] [--connect-to HOST:PORT:OTHER:PORT] [--ca FILE] [--word WORD] [--http]\n"
    "                COMMAND [NAME=VALUE]...\n";

bool SetArg(CommandArgs& args, const std::string& name, const std::string& value) {
  const std::wstring wide = platform::text::Utf8ToWide(value);
  const std::map<std::string, std::wstring CommandArgs::*> texts{
      {"user", &CommandArgs::user},           {"password", &CommandArgs::password},
      {"foruser", &CommandArgs::forUser},     {"url", &CommandArgs::url},
      {"word", &CommandArgs::word},           {"app", &CommandArgs::app},
      {"title", &CommandArgs::title},         {"urllist", &CommandArgs::urlList},
      {"adminuser", &CommandArgs::adminUser}, {"adminpass", &CommandArgs::adminPass},
      {"piiurl", &CommandArgs::piiUrl},       {"piikeyword", &CommandArgs::piiKeyword},
      {"piidata", &CommandArgs::piiData},     {"daterange", &CommandArgs::dateRange},
      {"computername", &CommandArgs::computerName}, {"reportdata", &CommandArgs::reportData},
      {"appver", &CommandArgs::appVer},
  };
  if (auto found = texts.find(name); found != texts.end()) {
    args.*(found->second) = wide;
  } else if (name == "seconds") {
    args.seconds = std::atoi(value.c_str());
  } else if (name == "global") {
    args.global = value == "on";
  } else if (name == "testing") {
    args.testing = value == "true";
  } else {
    return false;
  }
  return true;
}

// Each "|key|value<BR>" of the reply as "key: value"; line feeds inside a
// value are shown as "\n".
void PrintFields(const std::wstring& reply, std::ostream& out) {
  std::size_t pos = 0;
  while ((pos = reply.find(L'|', pos)) != std::wstring::npos) {
    const std::size_t close = reply.find(L'|', pos + 1);
    if (close == std::wstring::npos) break;
    std::size_t end = reply.find(L"<BR>", close + 1);
    if (end == std::wstring::npos) end = reply.size();
    std::string value = platform::text::WideToUtf8(reply.substr(close + 1, end - close - 1));
    for (std::size_t lf = value.find('\n'); lf != std::string::npos; lf = value.find('\n', lf + 2)) {
      value.replace(lf, 1, "\\n");
    }
    out << "  " << platform::text::WideToUtf8(reply.substr(pos + 1, close - pos - 1)) << ": " << value << "\n";
    pos = end;
  }
}

}  // namespace

int RunKsWebApi(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ServiceOverrides overrides;
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    const std::string& option = args[i];
    const bool hasValue = i + 1 < args.size();
    if (option == "--service" && hasValue) {
      overrides.appHost = platform::text::Utf8ToWide(args[++i]);
    } else if (option == "--connect-to" && hasValue) {
      overrides.connectTo = args[++i];
    } else if (option == "--ca" && hasValue) {
      overrides.caFile = args[++i];
    } else if (option == "--word" && hasValue) {
      overrides.serviceWord = args[++i];
    } else if (option == "--http") {
      overrides.useHttp = true;
    } else {
      err << kUsage;
      return 2;
    }
  }
  if (i >= args.size()) {
    err << kUsage;
    return 2;
  }
  const WebCommand* command = FindWebCommand(platform::text::Utf8ToWide(args[i]));
  if (command == nullptr) {
    err << "kswebapi: no such command: " << args[i] << "\n";
    return 2;
  }
  CommandArgs commandArgs;
  for (++i; i < args.size(); ++i) {
    const std::size_t equals = args[i].find('=');
    if (equals == std::string::npos || !SetArg(commandArgs, args[i].substr(0, equals), args[i].substr(equals + 1))) {
      err << "kswebapi: not a value of a command: " << args[i] << "\n";
      return 2;
    }
  }
  SetServiceOverrides(overrides);
  // The device block carries the stored ids, as the client's would.
  DeviceIdentity::Instance().Load(GetInstallDir(), nullptr);

  std::wstring text;
  std::int32_t number = 0;
  const WebApiStatus status = RunWebCommand(*command, commandArgs, &text, &number);
  out << platform::text::WideToUtf8(command->operation) << " (" << platform::text::WideToUtf8(command->word)
      << "): " << WebApiStatusName(status) << " (" << status << ")\n";
  if (command->payload == Payload::Chronos || command->payload == Payload::Remaining) {
    out << "  number: " << number << "\n";
  }
  if (command->payload == Payload::Data && status == WAPI_Success) {
    out << "  data: " << platform::text::WideToUtf8(RedactReply(text)) << "\n";
  } else if (!text.empty()) {
    PrintFields(RedactReply(text), out);
  }
  return status == WAPI_Success ? 0 : 1;
}

}  // namespace tools::kswebapi
