#include "platform/nrvkvga/engine/policy_model.h"

#include <filesystem>
#include <string>

#include "platform/nrvkvga/engine/wildcard.h"
#include "platform/nrvkvga/kvg_control.h"

namespace platform::kvg {
namespace {

bool IsLifecycleRule(const Rule& rule) {
  for (const MatchObject& target : rule.targets) {
    if ((target.operations & NrvKvg::kOpTerminated) != 0) return true;
  }
  return false;
}

// False when the policy has ended with its owner: its process is gone, or
// the thread that its rules depend on has ended.
bool IsActive(const Policy& policy, const Liveness& liveness) {
  DWORD ownerPid = 0;
  for (const Rule& rule : policy.rules) {
    if (!IsLifecycleRule(rule)) continue;
    for (const MatchObject& target : rule.targets) {
      if (!target.matchesId) continue;
      if (target.idKind == NrvKvg::kIdProcess && rule.action == NrvKvg::kActionDeletePolicy) {
        ownerPid = target.id;
        if (liveness.processAlive && !liveness.processAlive(target.id)) return false;
      }
    }
  }
  for (const Rule& rule : policy.rules) {
    if (!IsLifecycleRule(rule) || rule.action != NrvKvg::kActionAllow) continue;
    for (const MatchObject& target : rule.targets) {
      if (target.matchesId && target.idKind == NrvKvg::kIdThread && ownerPid != 0 && liveness.threadAlive &&
          !liveness.threadAlive(ownerPid, target.id)) {
        return false;
      }
    }
  }
  return true;
}

bool PatternsMatch(const std::vector<Pattern>& patterns, const std::wstring& text, bool system) {
  bool included = false;
  for (const Pattern& pattern : patterns) {
    const bool hit = MatchPattern(pattern.text, text) || (system && pattern.text == L"SYSTEM");
    if (!hit) continue;
    if (pattern.excluded) return false;
    included = true;
  }
  return included;
}

bool TypeFits(DWORD targetType, DWORD accessType) {
  if (targetType == accessType) return true;
  // A process is reached through its threads as well.
  return accessType == NrvKvg::kObjectProcess && targetType == NrvKvg::kObjectThread;
}

bool TargetMatches(const Rule& rule, DWORD type, const std::wstring& object, DWORD operations) {
  for (const MatchObject& target : rule.targets) {
    if (!TypeFits(target.type, type)) continue;
    if ((target.operations & operations) == 0) continue;
    if (PatternsMatch(target.patterns, object, false)) return true;
  }
  return false;
}

bool ActorMatches(const MatchObject& object, const Actor& actor) {
  if (object.matchesId) {
    const DWORD id = object.idKind == NrvKvg::kIdThread ? actor.tid : actor.pid;
    if (id != object.id) return false;
  }
  if (object.patterns.empty()) return true;
  return PatternsMatch(object.patterns, actor.program, actor.uid == 0);
}

template <typename Visit>
void ForEachAccessRule(const std::vector<Policy>& policies, const Liveness& liveness, Visit visit) {
  for (const Policy& policy : policies) {
    if (!IsActive(policy, liveness)) continue;
    for (const Rule& rule : policy.rules) {
      if (!IsLifecycleRule(rule)) visit(rule);
    }
  }
}

}  // namespace

Liveness Liveness::System() {
  Liveness liveness;
  liveness.processAlive = [](DWORD pid) {
    std::error_code error;
    return std::filesystem::exists("/proc/" + std::to_string(pid), error);
  };
  liveness.threadAlive = [](DWORD pid, DWORD tid) {
    std::error_code error;
    return std::filesystem::exists("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid), error);
  };
  return liveness;
}

bool Denies(const std::vector<Policy>& policies, const Actor& actor, const Access& access, const Liveness& liveness) {
  bool denied = false;
  bool allowed = false;
  ForEachAccessRule(policies, liveness, [&](const Rule& rule) {
    if (allowed || !TargetMatches(rule, access.type, access.object, access.operation)) return;
    for (const MatchObject& object : rule.actors) {
      if (!ActorMatches(object, actor)) return;
    }
    if (rule.action == NrvKvg::kActionAllow) {
      allowed = true;
    } else {
      denied = true;
    }
  });
  return denied && !allowed;
}

bool IsGuarded(const std::vector<Policy>& policies, DWORD type, const std::wstring& object, DWORD operations,
               const Liveness& liveness) {
  bool guarded = false;
  ForEachAccessRule(policies, liveness, [&](const Rule& rule) {
    if (rule.action != NrvKvg::kActionAllow && TargetMatches(rule, type, object, operations)) guarded = true;
  });
  return guarded;
}

bool IsExcepted(const std::vector<Policy>& policies, DWORD type, const std::wstring& object,
                const Liveness& liveness) {
  bool excepted = false;
  ForEachAccessRule(policies, liveness, [&](const Rule& rule) {
    // A rule that lets everyone read is no exception to the guard on changes.
    if (rule.action == NrvKvg::kActionAllow && TargetMatches(rule, type, object, NrvKvg::kOpWrite | NrvKvg::kOpDelete)) {
      excepted = true;
    }
  });
  return excepted;
}

bool IsProtectedProcess(const std::vector<Policy>& policies, const std::wstring& program, const Liveness& liveness) {
  return IsGuarded(policies, NrvKvg::kObjectProcess, program, NrvKvg::kOpWrite | NrvKvg::kOpDelete, liveness);
}

}  // namespace platform::kvg
