#include "core/service/access/access_protection.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "core/service/access/access_lib.h"
#include "core/service/access/protection_policy.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_registry.h"
#include "platform/base/ref_ptr.h"
#include "platform/nrvkvga/kvg_control.h"
#include "platform/registry/winreg.h"

namespace core::service {
namespace {

void Print(const char* format, HRESULT code) {
  std::printf(format, static_cast<int>(code));
  std::fflush(stdout);
}

// The control of "policy 1": the factory of "KvgControl3" only.
HRESULT CreateProtectionControl(const AccessPlatform& platform, NrvKvg::IKvgControl** control) {
  return LoadKvgControl(platform, control, kProtectionControlIdentity, false, kProtectionProductName);
}

void BuildMatchObject(NrvKvg::IKvgMatchObjectBuilder* objects, const MatchObjectSpec& spec,
                      NrvKvg::IKvgMatchObject** built) {
  objects->Begin(spec.type);
  for (const MatchStep& step : spec.steps) {
    switch (step.kind) {
      case MatchStep::Kind::kInclude: objects->AddPattern(step.pattern.c_str(), 1, FALSE); break;
      case MatchStep::Kind::kExclude: objects->AddPattern(step.pattern.c_str(), 1, TRUE); break;
      case MatchStep::Kind::kOperations: objects->SetOperations(step.a, step.b, step.c); break;
      case MatchStep::Kind::kSetting: objects->SetSetting(step.a, step.b, step.c); break;
      case MatchStep::Kind::kSecondSetting: objects->SetSecondSetting(step.a, step.b, step.c); break;
    }
  }
  objects->Build(built);
}

struct PolicyBuilders {
  platform::RefPtr<NrvKvg::IKvgPolicyBuilder> policies;
  platform::RefPtr<NrvKvg::IKvgRuleBuilder> rules;
  platform::RefPtr<NrvKvg::IKvgMatchObjectBuilder> objects;
};

// What a builder's fetch printed and which status line it leaves.
struct BuilderStep {
  HRESULT result;
  bool got;
  const char* failedFormat;
  const char* missingText;
  const wchar_t* failedLog;
  const wchar_t* missingLog;
};

// Prints a failed fetch; returns its status line, or null when it worked.
const wchar_t* Failure(const BuilderStep& step) {
  if (step.result != 0) {
    Print(step.failedFormat, step.result);
    return step.failedLog;
  }
  if (!step.got) {
    std::fputs(step.missingText, stdout);
    std::fflush(stdout);
    return step.missingLog;
  }
  return nullptr;
}

// Fetches the three builders in turn, stopping at the first that fails;
// returns that one's status line, or null when all came.
const wchar_t* GetBuilders(NrvKvg::IKvgControl& control, PolicyBuilders& builders) {
  const HRESULT policyResult = control.GetPolicyBuilder(builders.policies.Receive());
  if (const wchar_t* failed = Failure({policyResult, builders.policies.Get() != nullptr,
                                       "GetPolicyBuilder failed with error %d\n", "Failed to get policy builder\n",
                                       L"Error creating events for GetPolicyBuilder.",
                                       L"Error creating events for GetPolicyBuilder1."})) {
    return failed;
  }
  const HRESULT ruleResult = control.GetRuleBuilder(builders.rules.Receive());
  if (const wchar_t* failed =
          Failure({ruleResult, builders.rules.Get() != nullptr, "GetRuleBuilder failed with error %d\n",
                   "Failed to get rule builder\n", L"Error creating events for GetRuleBuilder.",
                   L"Error creating events for GetRuleBuilder1."})) {
    return failed;
  }
  const HRESULT objectResult = control.GetMatchObjectBuilder(builders.objects.Receive());
  return Failure({objectResult, builders.objects.Get() != nullptr, "GetMatchObjectBuilder failed with error %d\n",
                  "Failed to get match object builder\n", L"Error creating events for GetMatchObjectBuilder.",
                  L"Error creating events for GetMatchObjectBuilder1."});
}

// The protection policy: one rule per entry of ProtectionRules(), each with
// its match objects.
platform::RefPtr<NrvKvg::IKvgPolicy> BuildProtectionPolicy(PolicyBuilders& builders) {
  builders.policies->Begin();
  builders.policies->SetGuid(kProtectionPolicyGuid);
  builders.policies->SetName(kProtectionPolicyName);
  for (const RuleSpec& spec : ProtectionRules()) {
    builders.rules->Begin();
    builders.rules->SetGuid(spec.guid);
    builders.rules->SetName(spec.name);
    builders.rules->SetRuleOptions(spec.optionA, spec.optionB, spec.optionC);
    if (spec.action != 0) builders.rules->SetAction(spec.action);
    for (const MatchObjectSpec& objectSpec : spec.objects) {
      platform::RefPtr<NrvKvg::IKvgMatchObject> built;
      BuildMatchObject(builders.objects.Get(), objectSpec, built.Receive());
      builders.rules->AddMatchObject(built.Get(), objectSpec.role);
    }
    platform::RefPtr<NrvKvg::IKvgRule> rule;
    builders.rules->Build(rule.Receive());
    builders.policies->AddRule(rule.Get());
  }
  platform::RefPtr<NrvKvg::IKvgPolicy> policy;
  builders.policies->Build(policy.Receive());
  return policy;
}

// The lockdown watcher: renews a change notification on the scanner's key
// each time the last one fired, until the stop event (or anything else)
// wakes it.
DWORD LockdownThread(AccessProtectionRecord* record, const AccessProtectionLog* log) {
  auto status = [log](std::wstring_view text) {
    if (log->status) log->status(text);
  };
  status(L"Inside LockdownThread Function");
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLockDownKey, 0, KEY_NOTIFY | KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS) {
    status(L"Error creating LockDown key.");
    return 0;
  }
  status(L"Before While loop");
  platform::Event* events[] = {record->stopEvent.get(), record->notifyEvent.get()};
  const std::size_t count = events[0] == nullptr || events[1] == nullptr ? 0 : 2;
  while (count == 2) {
    const DWORD woken = platform::WaitForAnyOrInput(std::span<platform::Event* const>(events, count), INFINITE);
    if (woken != WAIT_OBJECT_0 + 1) break;
    if (RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, record->notifyEvent.get(), TRUE) !=
        ERROR_SUCCESS) {
      status(L"Error creating setting notification for LockDown key.");
      RegCloseKey(key);
      return 0;
    }
    {
      std::lock_guard<std::mutex> guard(record->armLock);
      ++record->armCount;
    }
    record->armChanged.notify_all();
  }
  status(L"In else case part");
  status(L"After while loop");
  RegCloseKey(key);
  return 0;
}

}  // namespace

AccessProtectionLog AccessProtectionLog::CoreDebugLog() {
  AccessProtectionLog log;
  log.status = [](std::wstring_view text) { CCoreDebugLog::CurrentOrDropping()->LogStatus(text); };
  log.error = [](std::wstring_view text, DWORD code) { CCoreDebugLog::CurrentOrDropping()->LogError(text, code); };
  return log;
}

bool EnableLockDown(const AccessPlatform& platform) {
  AccessLib* lib = AccessLibCreate(kAccessLibReadWriteDevice | kAccessLibSecondDevice | kAccessLibControl, platform);
  AccessLibAddException(lib, NrvKvg::kObjectRegistryKey, kLockDownKeyResource, 11);
  WriteRegistryDWORD(kLockDownKey, kLockDownValue, 1);
  const DWORD value = ReadRegistryDWORD(kLockDownKey, kLockDownValue, static_cast<DWORD>(-1));
  AccessLibRemoveException(lib, NrvKvg::kObjectRegistryKey, kLockDownKeyResource);
  AccessLibFree(lib);
  return value == 1;
}

CAccessProtection::CAccessProtection(AccessPlatform platform, AccessProtectionLog log)
    : m_platform(std::move(platform)), m_log(std::move(log)) {}

CAccessProtection::~CAccessProtection() { StopAccessProtection(); }

void CAccessProtection::Status(std::wstring_view text) const {
  if (m_log.status) m_log.status(text);
}

bool CAccessProtection::StartAccessProtection() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_record) {
    Status(L"Stopping AccessProtection Service");
    StopLocked();
  }
  Status(L"Starting AccessProtection Service");
  Status(L"Inside Starting AccessProtection Service");
  auto record = std::make_unique<AccessProtectionRecord>();
  auto notify = std::make_unique<platform::Event>(platform::Event::Kind::Auto, true);
  auto stop = std::make_unique<platform::Event>(platform::Event::Kind::Auto, false);
  if (!notify->IsValid() || !stop->IsValid()) Status(L"Error creating events for LockDown.");
  if (notify->IsValid()) record->notifyEvent = std::move(notify);
  if (stop->IsValid()) record->stopEvent = std::move(stop);
  m_record = std::move(record);

  EnableLockDown(m_platform);
  Status(L"After LocDownKey function");
  Status(L"Before Debug Mode InitAp call");
  Status(L"Starting the InitAp call");
  const bool found = InitAp(*m_record);
  if (found) Status(L"Setting flag to true");

  Status(L"Before LockThread call");
  AccessProtectionRecord* watched = m_record.get();
  const AccessProtectionLog* log = &m_log;
  m_record->watcher = platform::CreateSystemThread([watched, log] { return LockdownThread(watched, log); }, false);
  if (!m_record->watcher) {
    Status(L"LockDown thread failed to start.");
  } else {
    Status(L"Lockdown thread started successfully");
  }
  if (found) {
    Status(L"Inside flag condition");
    return true;
  }
  Status(L"End of AccessProtection Start call");
  return false;
}

void CAccessProtection::StopAccessProtection() {
  std::lock_guard<std::mutex> guard(m_lock);
  StopLocked();
}

void CAccessProtection::StopLocked() {
  if (!m_record) return;
  if (m_record->stopEvent) m_record->stopEvent->Set();
  // The watcher uses the record's events until it leaves its loop.
  if (m_record->watcher) platform::WaitForThread(m_record->watcher, INFINITE);
  ReleaseAp(*m_record);
  ReleaseKVG();
  m_record.reset();
}

bool CAccessProtection::IsRunning() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_record != nullptr;
}

bool CAccessProtection::WaitForWatcherArms(int count, DWORD timeoutMs) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_record) return false;
  std::unique_lock<std::mutex> arms(m_record->armLock);
  return m_record->armChanged.wait_for(arms, std::chrono::milliseconds(timeoutMs),
                                       [&] { return m_record->armCount >= count; });
}

platform::ThreadHandle CAccessProtection::WatcherThread() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_record ? m_record->watcher : nullptr;
}

bool CAccessProtection::FindApDriver() {
  void* object = nullptr;
  const HRESULT query = m_platform.getInterface
                            ? m_platform.getInterface(NrvApfa::kApfaLibraryName, NrvApfa::kApFiltQueryInterface, &object)
                            : E_FAIL;
  if (query != 0 || object == nullptr) {
    Status(L"Error loading AP driver.");
    if (m_log.error) m_log.error(L"Error loading AP driver.", static_cast<DWORD>(query != 0 ? query : E_FAIL));
    return false;
  }
  const platform::RefPtr<NrvApfa::IApFiltQuery> filter(static_cast<NrvApfa::IApFiltQuery*>(object));
  Status(std::wstring(L"AP driver found. Granite version ") + filter->GetVersionText());
  return true;
}

bool CAccessProtection::InitAp(AccessProtectionRecord& record) {
  record.reporter = std::make_unique<Reporter>();
  Status(L"Before running query.");
  if (!FindApDriver()) return false;
  Status(L"Started Implementing Rules");

  // From here on a failure leaves protection running without its policy.
  platform::RefPtr<NrvKvg::IKvgControl> control;
  if (const HRESULT created = CreateProtectionControl(m_platform, control.Receive()); created != 0) {
    Print("KvgControlCreate failed with error %d\n", created);
    Status(L"Error creating events for KvgControlCreate.");
    return true;
  }
  PolicyBuilders builders;
  if (const wchar_t* failed = GetBuilders(*control.Get(), builders)) {
    Status(failed);
    return true;
  }

  Status(L"Started Implementing Rules");
  const platform::RefPtr<NrvKvg::IKvgPolicy> policy = BuildProtectionPolicy(builders);
  control->AddPolicy(policy.Get());
  record.policyApplied = true;
  Status(L"End of InitAp function");
  return true;
}

void CAccessProtection::ReleaseAp(AccessProtectionRecord& record) {
  if (!record.filter) return;
  record.filter.Reset();
  record.reporter.reset();
}

void CAccessProtection::ReleaseKVG() {
  Status(L"In ReleaseKVG()");
  platform::RefPtr<NrvKvg::IKvgControl> control;
  CreateProtectionControl(m_platform, control.Receive());
  if (control.Get() == nullptr) {
    Status(L"CAccessProtection::ReleaseKVG() - pControl = NULL");
    return;
  }
  const std::vector<RuleSpec>& rules = ProtectionRules();
  const wchar_t* failures[] = {L"pControl->DeleteRuleFromPolicy() - releGUID failed",
                               L"pControl->DeleteRuleFromPolicy() - releGUID1 failed",
                               L"pControl->DeleteRuleFromPolicy() - releGUID2 failed",
                               L"pControl->DeleteRuleFromPolicy() - releGUID3 failed"};
  for (std::size_t i = 0; i < rules.size() && i < std::size(failures); ++i) {
    if (control->DeleteRuleFromPolicy(kProtectionPolicyGuid, rules[i].guid) != 0) Status(failures[i]);
  }
  if (control->DeletePolicy(kProtectionPolicyGuid, 0) != 0) Status(L"pControl->DeletePolicy() - failed");
}

}  // namespace core::service
