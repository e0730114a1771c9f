#include "drivers/ksupport/library_globals.h"

namespace ksupport {
namespace {
LibraryGlobals g_globals;
}  // namespace

LibraryGlobals& Globals() { return g_globals; }

void ImageLoaded() {
  g_globals = LibraryGlobals{};
  g_globals.dataLoaded = true;
  g_globals.bssLoaded = true;
}

}  // namespace ksupport
