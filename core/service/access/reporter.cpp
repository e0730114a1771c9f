#include "core/service/access/reporter.h"

#include "core/service/debuglog/core_debug_log.h"
#include "platform/text/wformat.h"

namespace core::service {
namespace {

const wchar_t* ReportTypeName(DWORD type) {
  switch (type) {
    case 1: return L"Port";
    case 2: return L"File";
    case 3: return L"Key";
    case 4: return L"Value";
    case 5: return L"ProtectProcess";
    default: return L"?";
  }
}

const wchar_t* AccessTypeName(DWORD type) {
  switch (type) {
    case 1: return L"Inbound";
    case 2: return L"Outbound";
    case 3: return L"Create";
    case 4: return L"Read";
    case 5: return L"Write";
    case 6: return L"Execute";
    case 7: return L"Delete";
    default: return L"?";
  }
}

const wchar_t* Text(const wchar_t* text) { return text != nullptr ? text : L""; }

}  // namespace

std::wstring FormatAccessReport(const NrvApfa::ApFiltEvent& event) {
  return platform::text::FormatWN(
      kReportMaxChars,
      L"[AP]\nReportType=%ls\nAccessType=%ls\nEnforced=%ls\nTextSid=%ls\nProcessName=%ls\nProcessCommandLine=%ls\n"
      L"ProcessDllPath=%ls\nMachineName=%ls\nObjectName=%ls\nRuleDescription=%ls\nGroupDescription=%ls\n",
      ReportTypeName(event.reportType), AccessTypeName(event.accessType), (event.enforced & 1) != 0 ? L"Yes" : L"No",
      Text(event.textSid), Text(event.processName), Text(event.processCommandLine), Text(event.processDllPath),
      Text(event.machineName), Text(event.objectName), Text(event.ruleDescription), Text(event.groupDescription));
}

Reporter::Reporter()
    : Reporter([](std::wstring_view text) { CCoreDebugLog::CurrentOrDropping()->LogStatus(text); },
               [] { return IsCoreLogLevelSet(); }) {}

Reporter::Reporter(LogLine log, LoggingOn loggingOn) : m_log(std::move(log)), m_loggingOn(std::move(loggingOn)) {}

void Reporter::Report(const NrvApfa::ApFiltEvent& event) {
  if (!m_loggingOn || !m_loggingOn()) return;
  if (m_log) m_log(FormatAccessReport(event));
}

}  // namespace core::service
