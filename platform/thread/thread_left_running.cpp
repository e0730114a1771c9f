#include "platform/thread/thread_left_running.h"

#include <atomic>
#include <string>

#include "platform/debug/output_debug_string.h"

namespace platform {
namespace {

void WriteDebugLine(const char* className, DWORD threadId) {
  const std::string line = std::string(className) + ": destroyed while its thread " + std::to_string(threadId) +
                           " still runs; its owner must stop and join it first";
  OutputDebugStringA(line.c_str());
}

std::atomic<ThreadLeftRunningHandler> g_handler{nullptr};

}  // namespace

ThreadLeftRunningHandler SetThreadLeftRunningHandler(ThreadLeftRunningHandler handler) {
  return g_handler.exchange(handler);
}

void ReportThreadLeftRunning(const char* className, DWORD threadId) {
  const ThreadLeftRunningHandler handler = g_handler.load();
  (handler != nullptr ? handler : WriteDebugLine)(className, threadId);
}

}  // namespace platform
