// Where this computer's login sessions are read from: systemd-logind where it
// runs, the login records (utmp) where it does not. Every reader in this
// folder asks here, so that tests can pin the login records and the real
// machine's sessions never count.
#pragma once

namespace platform::session {

enum class SessionSource { kAutomatic, kLogind, kLoginRecords };

// kAutomatic (the default) uses logind when it runs and the login records
// otherwise; under a root folder (known_folders.h), always the login records
// under that root. Tests may pin either.
void SetSessionSourceForTesting(SessionSource source);

// The source in force now: never kAutomatic.
SessionSource EffectiveSessionSource();

}  // namespace platform::session
