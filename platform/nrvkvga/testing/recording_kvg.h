// A recording access-control engine for tests: a factory whose controls and
// builders write one transcript line per call, in the form
//   <object> <operation> <arguments>
// with GUIDs in braces, texts in double quotes and numbers in decimal:
//   factory CreateControl {5568F590-AF04-4860-AEB2-9898A607F096} "ksd"
//   object AddPattern "**\BRACKWATER*" 1 include
//   rule AddMatchObject 2
// Objects handed out and built objects are released silently; the factory's
// and the controls' own Release calls are written. Results can be made to
// fail one operation at a time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nrvkvga/kvg_control.h"

namespace NrvKvg::testing {

class Transcript {
 public:
  void Add(std::wstring line);
  std::vector<std::wstring> Lines() const;
  void Clear();

 private:
  mutable std::mutex m_lock;
  std::vector<std::wstring> m_lines;
};

// The result an operation returns; an operation not named returns 0.
// Names are "<object> <operation>", such as "control GetRuleBuilder".
// "<...> null" as a name makes a Get.../Build/CreateControl call succeed
// without an object.
using Failures = std::map<std::wstring, HRESULT>;

// A new factory writing to `transcript` (which must outlive it and every
// object it makes). One reference for the caller.
IKvgControlFactory* NewRecordingFactory(std::shared_ptr<Transcript> transcript,
                                        std::shared_ptr<Failures> failures = nullptr);

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper case.
std::wstring GuidText(const GUID& guid);

}  // namespace NrvKvg::testing
