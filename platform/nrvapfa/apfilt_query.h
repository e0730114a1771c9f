// The access-protection filter's query interface, as the platform library
// "nrvapfa.dll" hands it out through its entry point for the interface
// "ApFiltQuery": present when the platform's protection is installed, and
// able to say its version. Reference counted in the platform's way.
#pragma once

#include "platform/base/win_types.h"

namespace NrvApfa {

inline constexpr const wchar_t* kApfaLibraryName = L"nrvapfa.dll";
inline constexpr const char* kApFiltQueryInterface = "ApFiltQuery";

class IApFiltQuery {
 public:
  // The filter's version text, valid while the object lives; never null.
  virtual const wchar_t* GetVersionText() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IApFiltQuery() = default;
};

// One access-protection event, as the filter reports it to a reporter.
struct ApFiltEvent {
  DWORD reportType = 0;
  DWORD accessType = 0;
  DWORD enforced = 0;
  const wchar_t* textSid = L"";
  const wchar_t* processName = L"";
  const wchar_t* processCommandLine = L"";
  const wchar_t* processDllPath = L"";
  const wchar_t* machineName = L"";
  const wchar_t* objectName = L"";
  const wchar_t* ruleDescription = L"";
  const wchar_t* groupDescription = L"";
};

// What the filter calls for each event.
class ApFiltReporter {
 public:
  virtual ~ApFiltReporter() = default;
  virtual void Report(const ApFiltEvent& event) = 0;
};

}  // namespace NrvApfa
