// The process's map from timer id to timed callback, and the one timer
// procedure that serves every timed callback's timer.
//
// The map belongs to the user-interface thread and is not locked. The
// manager does not own the callbacks while the program runs; at exit it
// deletes the ones still registered, which can only be heap callbacks
// because callbacks with static storage unregister in their destructors
// before the manager goes (each callback's constructor makes the manager
// first, so it is destroyed after them).
#pragma once

#include <map>

#include "platform/base/win_types.h"

class CTimedCallbackBase;

class CTimedCallbackManager {
 public:
  // The process's manager, made by the first call.
  static CTimedCallbackManager& Instance();

  CTimedCallbackManager();
  // Takes each entry out of the map, then deletes its callback.
  ~CTimedCallbackManager();
  CTimedCallbackManager(const CTimedCallbackManager&) = delete;
  CTimedCallbackManager& operator=(const CTimedCallbackManager&) = delete;

  // Maps the callback's timer id to it; an id already mapped keeps its
  // entry. An invalid callback registers nothing and is noted in the debug
  // log. Invalid means null here, or a callback whose GetTimerId throws:
  // a dangling pointer cannot be detected in this language and is the
  // caller's error.
  void Register(CTimedCallbackBase* callback);
  // Removes the entry for the callback's timer id when that entry is this
  // callback; a callback that is not registered is ignored.
  void Unregister(CTimedCallbackBase* callback);
  // The callback registered for `timerId`, or null.
  CTimedCallbackBase* Find(UINT_PTR timerId) const;

  // The process's manager while it exists (also during its destructor, when
  // the callbacks it deletes unregister); null before Instance and after
  // exit has destroyed it. For code that may run that late.
  static CTimedCallbackManager* Current();

 private:
  std::map<UINT_PTR, CTimedCallbackBase*> m_map;
};

// The timer procedure of every timed callback: fires the callback
// registered for the id, or stops a timer whose id has none (a stray or a
// message that outlived its callback), which is harmless.
void TimedCallbackTimerProc(HWND hwnd, UINT message, UINT_PTR timerId, DWORD time);
