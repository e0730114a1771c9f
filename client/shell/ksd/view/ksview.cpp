// ksview: the client's HTML view, in a process of its own that has none of
// the suite's rights (platform/ui/webkit/view_process.h). The core starts
// it for the client (as the suite's view account, or as the member for an
// outside page or a file writer), or the client itself when it holds no
// group of the suite's; either way with the view's channel as descriptor 3
// and no argument. Exit status 0 after the client let it go, 1 when it
// could not start, 2 for a wrong command line.
#include "platform/ui/webkit/view_process.h"

int main(int argc, char**) {
  if (argc != 1) return 2;
  return platform::ui::RunViewProcess(platform::ui::kViewChannelDescriptor);
}
