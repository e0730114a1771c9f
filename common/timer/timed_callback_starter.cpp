#include "common/timer/timed_callback_starter.h"

#include <atomic>

namespace {
std::atomic<TimedCallbackStarter> g_starter{nullptr};
}  // namespace

void SetTimedCallbackStarter(TimedCallbackStarter starter) { g_starter.store(starter); }

TimedCallbackStarter GetTimedCallbackStarter() { return g_starter.load(); }
