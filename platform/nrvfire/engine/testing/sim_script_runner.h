// Runs a simulator script (platform/nrvfire/simscript/sim_script.h) on a
// fresh in-process engine with the stub plug-in, and reports every journal
// line and every simulated socket event. The commands:
//
//   process <pid> exe=<path> [uid=<n>] [signer=<text>]
//       a made-up process
//   rule <name> <action> [conditions]
//       a rule of the script's policy, in order; actions: allow, plugin,
//       ask, absorb, block-packet, reset, block-host, continue; conditions
//       (each may be negated with "!" and repeated): app=<pattern>
//       user=<sid> signer=<pattern> proto=<n> dir=in|out rport=<n>
//       lport=<n> raddr=<a.b.c.d>[/<bits>]. Without any rule, one rule sends
//       every connection to the plug-in.
//   answer <callback> [action=<a>] [data=yes|no] [to=<a.b.c.d:port>]
//       [inject-in=<text>] [inject-out=<text>] [inject=stale]
//       [on-inject-failure=<a>] [complete=before|none|never]
//       the stub's fixed answer to redirect, connect-in, connect-out,
//       inbound or outbound callbacks; actions: allow, absorb, block-packet,
//       reset, block-host, none
//   start | stop
//       register the point product, the policy and the plug-in, or undo
//       that (the first traffic starts, the end of the script stops)
//   connect <conn> [in] pid=<n> remote=<a.b.c.d:port> [local=<port>] [uid=<n>]
//   send <conn> <text>          a chunk from the program
//   recv <conn> <text>          a chunk from the remote end
//   eof <conn> in|out           an orderly end of the remote's or program's side
//   close <conn>
//   expect <conn> [decision=connect|redirect|absorb|reset] [reset=yes|no]
//       [to-remote=<text>] [to-program=<text>]
//       checks what became of the connection so far
//
// Output lines: the engine's journal lines as they are written, and
//   sim conn=<id> deliver dir=in|out len=<n> data=<first 64 bytes>
//   sim conn=<id> shutdown dir=in|out
//   sim conn=<id> reset
//   error line <n>: <what>
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/nrvfire/simscript/sim_script.h"

namespace platform::nrvfire {

struct SimRunOptions {
  // The engine's bound on pending decisions (answers complete=never).
  std::chrono::milliseconds decisionWait{1000};
};

// True when every command ran (and every expect held); false at the first
// that did not, after its error line.
bool RunSimScript(const std::vector<SimCommand>& commands, const SimRunOptions& options,
                  const std::function<void(const std::string&)>& out);

}  // namespace platform::nrvfire
