// ksview: the client's HTML view, in a process of its own that has none of
// the suite's rights (platform/ui/webkit/view_process.h). The client starts
// it through the core, or itself when it holds no group of the suite's,
// with the rendezvous token as its only argument. Exit status 0 after the
// client let it go, 1 when it could not start, 2 for a wrong command line.
#include <string>

#include "platform/ui/gtk/view_rendezvous.h"
#include "platform/ui/webkit/view_process.h"

int main(int argc, char** argv) {
  if (argc != 2 || !platform::ui::IsViewToken(argv[1])) return 2;
  return platform::ui::RunViewProcess(argv[1]);
}
