// The tests' double of the messenger core (libacccore.so, acc_interface.h):
// sessions whose state a test sets and on which it makes messages come and
// go, delivered to every advised sink as the core would, on the calling
// thread. The C functions below steer it; AccGetSessions is the core's.
#pragma once

#include "sockfilter/im/acc_interface.h"

extern "C" {
// A new session in `state`; its index.
int FakeAccAddSession(LONG state);
// Sets a session's state and tells its sinks (event 100, result code 0).
void FakeAccSetState(int session, LONG state);
// A message on a session (event 601 when sent, 604 when received); a null
// party gives the event no party. `time` is the message's property 2.
void FakeAccMessage(int session, int sent, const wchar_t* party, const wchar_t* text, const VARIANT* time);
// How many sinks are advised on a session.
int FakeAccAdvisedCount(int session);
// The enumerator fails from now on (nonzero) or works again (zero).
void FakeAccFailEnumeration(int fail);
// Forgets every session.
void FakeAccReset();
}
