// Runs a driver scenario written as a script, one command a line, against
// the emulated kernel, the emulated NDIS and the platform doubles, and
// writes what happens.
//
//   os <major> <minor> [service pack text]   the kernel's version (before load)
//   processors <count> [nodes]               the kernel's processors (before load)
//   quarnel absent|present                   the platform core driver's device
//   quarnel magic <4 letters>                the descriptor's magic
//   quarnel versions <highest> <lowest>      the descriptor's interface versions
//   manager status <hex>                     what the plug-in manager answers
//   scanner version <n> | scanner answer <n> the scanner service double
//   load <service>                           loads the driver; prints its status
//   announce scanner|factory                 the platform offers a provider
//   remove scanner|factory                   the platform withdraws it
//   scan <hex bytes> [known] [decide]        one access request; prints the verdict
//   query-version <bytes>                    the plug-in's version record
//   registry <value name>                    a value of the driver's service key
//   unload                                   the platform unloads the plug-in, then the driver
//                                            (a packet driver's bindings go first, then its
//                                            clients are told what became of them)
//   # ...                                    a comment
//
// For the packet driver (netwedge), in the emulated NDIS (netwedge_bench.h):
//   card <name>                              NDIS offers a card; the bind status
//   stack <card>                             a protocol stack binds over the card's virtual miniport
//   attach <client> [pass|drop|hold]         a client driver attaches; its status
//   verdict <client> pass|drop|hold          what the client answers from now on
//   frame in|out <card> <type> <bytes>       a frame from the wire or from the stack; where it went
//   resume <client>                          the client resumes what it holds; where that went
//   unbind <card>                            NDIS unbinds the card
//
// For the machine around the loaded driver (device_bench.h):
//   module <label> <path> [bytes]            an image the module list shows, with no driver
//   driver <label> <path|-> [unlisted] [flags <n>]   another driver, over its image
//   device <name|-> <driver> [on <device>|-] [initializing]   a device of it, on a stack
//   modules [devices]                        the loaded driver's support library maps the
//                                            devices of \Device to their modules
//
// Every pool block, handle and link, and every NDIS object, must be gone at
// the end.
#pragma once

#include <iosfwd>
#include <string>

namespace driverrunner {

// 0 when the script ran and the kernel balanced; 1 when a kernel misuse was
// reported; 2 for a script error (bad command, or load twice).
int RunScript(std::istream& script, std::ostream& out);

}  // namespace driverrunner
