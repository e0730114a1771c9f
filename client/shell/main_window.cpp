#include "client/shell/main_window.h"

#include <atomic>

namespace {
std::atomic<HWND> g_mainWindow{nullptr};
}  // namespace

HWND GetMainWindowHandle() { return g_mainWindow.load(); }

void SetMainWindowHandle(HWND hwnd) { g_mainWindow.store(hwnd); }
