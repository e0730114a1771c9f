#include "platform/session/session_source.h"

#include <unistd.h>

#include <atomic>

#include "platform/folders/known_folders.h"

namespace platform::session {
namespace {

std::atomic<SessionSource> g_source{SessionSource::kAutomatic};

// The check sd_booted() makes for logind's own seat folder: present only
// while logind runs.
bool LogindRuns() { return ::access("/run/systemd/seats/", F_OK) == 0; }

}  // namespace

void SetSessionSourceForTesting(SessionSource source) { g_source.store(source); }

SessionSource EffectiveSessionSource() {
  const SessionSource source = g_source.load();
  if (source != SessionSource::kAutomatic) return source;
  // A suite under a scratch root takes its logons from the root's own login
  // records: the machine's logind sessions are not its users.
  if (!folders::Root().empty()) return SessionSource::kLoginRecords;
  return LogindRuns() ? SessionSource::kLogind : SessionSource::kLoginRecords;
}

}  // namespace platform::session
